// Frame 1, the analog-input monitor: its timer callback against a scripted
// Modbus peer, the paint it queues on entry, and its background paint.

#include <gtest/gtest.h>

#include "frame_fixture.h"

namespace test {
namespace {

using Values = std::array<uint16_t, 7>;

// Serves two purposes: the texts the labels carry before any read, and the widget names in the
// order in which their paints are queued.
const std::vector<std::string> kInitialTexts = {"Year4", "Month5", "Day6", "Week7", "Hour8", "Minute9", "Second10"};

// Starts every test with frame 1 already shown and its entry traffic discarded, so that a test
// sees just what its own calls cause.
class MonitorFrame : public FrameFixture {
protected:
    void SetUp() override
    {
        // The base setup goes first, because entering the frame already calls the slots that the
        // fixture fakes.
        FrameFixture::SetUp();
        _frame1();
        takeLog();
        takeQueued();
    }

    // The labels that got a paint message, in queue order.
    std::vector<std::string> paintedLabels()
    {
        std::vector<std::string> names;
        for (const QueuedCall& call : takeQueued()) {
            EXPECT_EQ(call.message, MSG_PAINT);
            EXPECT_EQ(call.param1 | call.param2 | call.postOrder | call.stop, 0u);
            names.push_back(name(call.widget));
        }
        // The paints are in the shared log as well, so it is emptied together with the queue.
        takeLog();
        return names;
    }
};

TEST_F(MonitorFrame, ReadShowsEveryRegisterInFullAndPaintsTheLabelsInOrder)
{
    struct Case {
        Values values;
        std::vector<std::string> texts;
    };
    // Register values reach five digits, 65535 being the largest. The last row puts shorter
    // numbers over five-digit ones, so digits left from the previous text would show.
    const Case cases[] = {
        {{0, 7, 255, 9999, 65535, 10000, 42}, {"0", "7", "255", "9999", "65535", "10000", "42"}},
        {{65535, 65535, 65535, 65535, 65535, 65535, 65535},
         {"65535", "65535", "65535", "65535", "65535", "65535", "65535"}},
        {{1, 22, 333, 4444, 0, 6, 7}, {"1", "22", "333", "4444", "0", "6", "7"}},
    };
    const std::vector<std::string> labelOrder(kInitialTexts.begin(), kInitialTexts.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.front());
        peer = reply(c.values);
        Timer11OnExecute(&Timer11.Base);
        EXPECT_EQ(labelTexts(), c.texts);
        EXPECT_EQ(paintedLabels(), labelOrder);
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(AI_value[i], c.values[i]) << i;
    }
    // Slave 1, function 4 (read input registers), start register 0, count 7, then the CRC with its
    // low byte first. The requests of all three rows have collected by now, and each must be this
    // same frame.
    const std::vector<uint8_t> readRequest = {0x01, 0x04, 0x00, 0x00, 0x00, 0x07, 0xB1, 0xC8};
    for (const auto& request : requests) EXPECT_EQ(request, readRequest);
    for (const uint32_t handle : exchangeHandles) EXPECT_EQ(handle, h);
}

TEST_F(MonitorFrame, FailedReadChangesNoTextValueOrLabel)
{
    struct Case {
        const char* fault;
        Peer peer;
    };
    // Builds a good reply full of nines and then flips bits in one byte, so a reply that is
    // wrongly accepted would show up as 9 in the labels. Mask 0x03 turns slave 0x01 into 0x02, and
    // 0x80 turns function 0x04 into 0x84, the exception form. Byte 18 is the last CRC byte: 3
    // header bytes, 14 data bytes and 2 CRC bytes make 19.
    auto corrupt = [](size_t byte, uint8_t mask) -> Peer {
        return [byte, mask](const std::vector<uint8_t>& request, uint8_t* out, uint32_t length) {
            const uint32_t result = reply({9, 9, 9, 9, 9, 9, 9})(request, out, length);
            out[byte] ^= mask;
            return result;
        };
    };
    const Case cases[] = {
        {"no reply", [](const std::vector<uint8_t>&, uint8_t*, uint32_t) { return 0u; }},
        {"wrong slave", corrupt(0, 0x03)},
        {"exception", corrupt(1, 0x80)},
        {"bad CRC", corrupt(18, 0x01)},
    };
    // The round without a good read has to come first, since nothing resets the labels or AI_value
    // between rounds.
    for (const bool afterGoodRead : {false, true}) {
        const Values good = {2024, 5, 17, 5, 10, 3, 59};
        if (afterGoodRead) {
            peer = reply(good);
            Timer11OnExecute(&Timer11.Base);
            // Drains the seven paints of the good read, which would otherwise be counted against
            // the first failing case.
            paintedLabels();
        }
        const std::vector<std::string> goodTexts = {"2024", "5", "17", "5", "10", "3", "59"};
        const std::vector<std::string> texts = labelTexts();
        EXPECT_EQ(texts, afterGoodRead ? goodTexts : kInitialTexts);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.fault << (afterGoodRead ? " after a good read" : " at first"));
            peer = c.peer;
            Timer11OnExecute(&Timer11.Base);
            EXPECT_EQ(labelTexts(), texts);
            EXPECT_EQ(paintedLabels(), std::vector<std::string>{});
            for (size_t i = 0; i < 7; ++i) EXPECT_EQ(AI_value[i], afterGoodRead ? good[i] : 0) << i;
        }
    }
}

TEST_F(MonitorFrame, InitQueuesOnePaintOfTheWholeTreePreOrderWithoutStop)
{
    InitWidget1();
    const std::vector<QueuedCall> queued = takeQueued();
    // An assertion that ends the test, because the lines below index the first element.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(name(queued[0].widget), "g_sRoot");
    EXPECT_EQ(queued[0].message, MSG_PAINT);
    EXPECT_EQ(queued[0].param1 | queued[0].param2, 0u);
    EXPECT_EQ(queued[0].postOrder, 0u) << "pre-order: each widget before its children";
    EXPECT_EQ(queued[0].stop, 0u) << "every widget of the tree is painted";
}

TEST_F(MonitorFrame, BackgroundPaintFillsExactlyTheScreenWhite)
{
    GrContext context;
    GrContextInit(&context, &g_sDisplayDriverROM);
    GrContextClipRegionSet(&context, &CanvasFrame1.Base.Position);
    OnFrame12Paint(&CanvasFrame1.Base, &context);
    // The corners are inclusive, so 0 to 319 by 0 to 239 is the full 320 by 240 screen, and
    // comparing the whole call list rules out a second fill.
    EXPECT_EQ(display.calls, std::vector<DriverCall>{fill(0, 0, 319, 239, RecordingDisplay::native(0xFFFFFF))});
    EXPECT_EQ(display.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace test
