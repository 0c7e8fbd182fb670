// The touch-screen sampler of the real image on the simulated touch screen:
// a press and a drag reach the widget message queue as calibrated pointer
// messages through WidgetPointerMessage.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "panel.h"
#include "panel/widget.h"
#include "touch_panel.h"

namespace {

// A queue entry on the target: Flags, Widget, Message, Param1, Param2.
enum : uint32_t { kFlags = 0, kWidget = 4, kMessage = 8, kParam1 = 12, kParam2 = 16 };

struct Pointer {
    uint32_t message;
    int32_t x;
    int32_t y;
    bool operator==(const Pointer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pointer& p)
{
    const char* names[] = {"?", "?", "down", "move", "up"};
    return os << (p.message <= 4 ? names[p.message] : "?") << "(" << p.x << ", " << p.y << ")";
}

class TouchPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.boot();
        // The sampler reports through the bound slot, to the queue.
        sim::connectTouchScreen(panel, touch, kCalibration);
        touch.startConversions(kConversionNs);
    }

    // Lets `ms` pass, taking every queued pointer message off the queue as
    // it arrives (so moves are seen one by one, not merged) and leaving the
    // others to the resident firmware.
    void runFor(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i) {
            m.idleFor(sim::kNsPerMs);
            takePointerMessages();
        }
    }
    void takePointerMessages()
    {
        const uint32_t entry = panel.symbolSize("g_pMQ") / MQ_ENTRIES;
        const uint32_t write = panel.read32("g_ulMQWrite");
        for (uint32_t read = panel.read32("g_ulMQRead"); read != write; read = (read + 1) % MQ_ENTRIES) {
            const uint32_t at = entry * read;
            const uint32_t message = panel.read32("g_pMQ", at + kMessage);
            if (message < MSG_POINTER_DOWN || message > MSG_POINTER_UP) continue;
            EXPECT_EQ(panel.read32("g_pMQ", at + kFlags), MQ_POST_ORDER | MQ_STOP_ON_CLAIM);
            EXPECT_EQ(panel.read32("g_pMQ", at + kWidget), panel.symbol("g_sRoot"));
            seen.push_back(
                {message, int32_t(panel.read32("g_pMQ", at + kParam1)), int32_t(panel.read32("g_pMQ", at + kParam2))});
        }
        panel.write32("g_ulMQRead", write);
    }
    // The messages with repeats of the same message at the same point folded.
    std::vector<Pointer> folded() const
    {
        std::vector<Pointer> out;
        for (const Pointer& p : seen)
            if (out.empty() || !(out.back() == p)) out.push_back(p);
        return out;
    }

    static constexpr uint64_t kConversionNs = 250'000;  // a pair per millisecond
    // Screen x from both readings, y from Y with the Y plate upside down.
    static constexpr sim::TouchScreen::Calibration kCalibration{3, 1, -1500, 0, -2, 2000, 6};

    sim::Panel panel{PANEL_APP_ELF};
    sim::Machine& m = panel.machine();
    sim::TouchScreen touch{m};
    std::vector<Pointer> seen;
};

TEST_F(TouchPanel, PressDragAndReleaseQueueCalibratedPointerMessages)
{
    std::istringstream text("0 press 40 50\n30 press 120 90\n60 press 200 160\n90 release\n");
    sim::playTouchScript(m, touch, sim::parseTouchScript(text, "drag"));
    runFor(120);

    EXPECT_EQ(folded(), (std::vector<Pointer>{{MSG_POINTER_DOWN, 40, 50},
                                              {MSG_POINTER_MOVE, 40, 50},
                                              {MSG_POINTER_MOVE, 120, 90},
                                              {MSG_POINTER_MOVE, 200, 160},
                                              {MSG_POINTER_UP, 200, 160}}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Pointer{MSG_POINTER_DOWN, 40, 50}), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Pointer{MSG_POINTER_UP, 200, 160}), 1);
    EXPECT_EQ(int16_t(panel.read16("g_sTouchX")), 0) << "the last raw reading is released";
}

TEST_F(TouchPanel, ReleasedScreenQueuesNothing)
{
    runFor(50);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(int16_t(panel.read16("g_sTouchY")), 0);
}

TEST_F(TouchPanel, SequencerStateAboveFourOnlyClearsTheInterrupt)
{
    touch.stopConversions();
    panel.write32("g_ulTSState", 5);
    touch.press(100, 100);
    touch.startConversions(kConversionNs);
    runFor(20);
    EXPECT_GT(touch.conversions(), 70u);
    EXPECT_EQ(panel.read32("g_ulTSState"), 5u);
    EXPECT_EQ(touch.interruptStatus(), 0u) << "every interrupt was cleared";
    EXPECT_EQ(touch.direction(), 0u) << "the pins were never driven";
    EXPECT_EQ(touch.analogSelect(), 0u);
    EXPECT_EQ(panel.read16("g_sTouchX"), 0u);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
