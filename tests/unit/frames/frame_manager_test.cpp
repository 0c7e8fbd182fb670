// Frame manager: the tick schedule, frame switching and the start of the
// first frame, against recording slots.

#include <gtest/gtest.h>

#include "frame_fixture.h"

namespace test {
namespace {

// Steps the tick handler by hand and checks what it queues, then checks which slots frame entry
// and switching call, and in what order. tick() turns each queued message into text tagged with
// the counter value that produced it, and scansAndTimers() builds the same text from the schedule
// rule, so the two lists compare directly. The frame tests compare the shared log instead. Taking
// the log also empties it, so tests that need a frame shown first take it once and throw the entry
// calls away.
class FrameManager : public FrameFixture {
protected:
    // Ticks `ticks` times and returns "count message" for each queued message.
    std::vector<std::string> tick(uint32_t ticks)
    {
        std::vector<std::string> queued;
        for (uint32_t i = 0; i < ticks; ++i) {
            hmi_TimerTrigger();
            // Emptied after every trigger, so that a message is paired with the counter value that
            // queued it and not with a later one.
            for (const QueuedCall& call : takeQueued()) {
                EXPECT_EQ(call.param1 | call.param2 | call.postOrder | call.stop, 0u);
                const bool scan = call.widget == nullptr && call.message == MSG_SCAN;
                const bool timer = call.widget == &Timer11.Base && call.message == MSG_TIMER;
                EXPECT_TRUE(scan || timer) << name(call.widget) << " " << call.message;
                queued.push_back(std::to_string(g_TimerTicksCount) + (scan ? " scan" : " timer"));
            }
        }
        // Queued messages are in the shared log too; left there, they would turn up in the
        // caller's next takeLog().
        takeLog();
        return queued;
    }
};

// Both ends are included: 11 to 100 gives scans at 20, 30 and so on up to 100, with the timer at
// 99 just before the last scan.
std::vector<std::string> scansAndTimers(uint32_t first, uint32_t last)
{
    std::vector<std::string> expected;
    for (uint32_t c = first; c <= last; ++c) {
        if (c % 10 == 0) expected.push_back(std::to_string(c) + " scan");
        if (c % 100 == 99) expected.push_back(std::to_string(c) + " timer");
    }
    return expected;
}

TEST_F(FrameManager, TickQueuesOnlyWhatItsFlagsAllow)
{
    struct Case {
        int32_t tableInit, frame;
        uint32_t start, ticks;
        std::vector<std::string> queued;
    };
    // The counter is raised before it is tested, so 35 ticks from 0 cover 1 to 35. From
    // 0xFFFFFFFE, three ticks reach 0xFFFFFFFF, 0 and 1, and 0 counts as a tenth tick. In the last
    // row, 4294967199 is the one value ending in 99 before and just after the wrap.
    const Case cases[] = {
        {0, 0, 0, 1000, {}},
        {1, 0, 0, 35, {"10 scan", "20 scan", "30 scan"}},
        {0, 1, 0, 250, {"99 timer", "199 timer"}},
        {0, 2, 0, 100, {}},
        {1, 1, 0xFFFFFFFEu, 3, {"0 scan"}},
        {0, 1, 0xFFFFFF9Cu, 101, {"4294967199 timer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.tableInit << " frame " << c.frame << " from " << c.start);
        table_init_flag = c.tableInit;
        _CurrentFrame = c.frame;
        g_TimerTicksCount = c.start;
        EXPECT_EQ(tick(c.ticks), c.queued);
        EXPECT_EQ(g_TimerTicksCount, c.start + c.ticks);
    }
}

TEST_F(FrameManager, AfterEnteringFrameOneEveryTenthTickScansAndTick99Times)
{
    // No flag is set by hand here: entering the frame has to enable both the scan and the timer.
    _frame1();
    takeLog();
    takeQueued();
    EXPECT_EQ(tick(9), std::vector<std::string>{});
    EXPECT_EQ(tick(1), std::vector<std::string>{"10 scan"});
    EXPECT_EQ(tick(90), scansAndTimers(11, 100));
    EXPECT_EQ(tick(100), scansAndTimers(101, 200));
}

TEST_F(FrameManager, FrameZeroRegistersTheScanHandlerEntersFrameOneThenFlushes)
{
    _frame0();
    std::vector<std::string> expected = {"RegisterNullWidgetMsgProc", "process MSG_PAINT"};
    for (const std::string& line : createLog(0x1001)) expected.push_back(line);
    EXPECT_EQ(takeLog(), expected);
    EXPECT_EQ(nullHandler, default_timer_proc);
    // Entry itself may draw nothing, so the flush is the sole driver call.
    EXPECT_EQ(display.calls.size(), 1u);
    EXPECT_EQ(display.calls.back().kind, DriverCall::Flush);
    EXPECT_EQ(_CurrentFrame, 1);
    EXPECT_EQ(table_init_flag, 1);
    EXPECT_EQ(h, 0x1001u);
    const CanvasWidget* labels[] = {&Year4, &Month5, &Day6, &Week7, &Hour8, &Minute9, &Second10};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(date_time[i], labels[i]) << i;
}

TEST_F(FrameManager, GotoAnotherFrameOnlyDrainsPaintsAndFrameOneStays)
{
    hmi_GotoFrame(1);
    takeLog();
    for (const int32_t frame : {2, 0, -1}) {
        hmi_GotoFrame(frame);
        EXPECT_EQ(takeLog(), std::vector<std::string>{"process MSG_PAINT"}) << frame;
        EXPECT_EQ(_CurrentFrame, 1);
    }
}

TEST_F(FrameManager, GotoFrameOneWhileShownTearsDownAndRebuildsOnANewPort)
{
    hmi_GotoFrame(1);
    takeLog();
    hmi_GotoFrame(1);
    // Pending paints are drained while the old widgets still exist. The fake hands out rising
    // handles, so 0x1002 proves that a second port was opened.
    std::vector<std::string> expected = {"process MSG_PAINT"};
    for (const std::string& line : freeLog(0x1001)) expected.push_back(line);
    for (const std::string& line : createLog(0x1002)) expected.push_back(line);
    EXPECT_EQ(takeLog(), expected);
    EXPECT_EQ(h, 0x1002u);
    EXPECT_EQ(_CurrentFrame, 1);
}

TEST_F(FrameManager, FreeCurrentFrameDoesNothingBeforeAFrameIsShown)
{
    FreeCurrentFrame();
    EXPECT_EQ(takeLog(), std::vector<std::string>{});
}

TEST_F(FrameManager, ScanHandlerClaimsEveryMessageItGets)
{
    for (const uint32_t message : {uint32_t{MSG_SCAN}, uint32_t{MSG_PAINT}, uint32_t{MSG_TIMER}, 0xFFFFFFFFu})
        EXPECT_EQ(default_timer_proc(nullptr, message, 1, 2), 1u) << message;
    EXPECT_EQ(takeLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace test
