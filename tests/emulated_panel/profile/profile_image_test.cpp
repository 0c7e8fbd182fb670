// The instruction profile of the real image over its boot and a few seconds
// of the message loop: it accounts for every instruction the machine ran, in
// its table, its folded stacks and its entry points; and the stack the image
// runs on shows how deep it went.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "panel.h"
#include "quiet_panel.h"
#include "profile.h"

namespace {

class ProfileOnImage : public ::testing::Test {
protected:
    std::ostringstream log;
    sim::Panel panel{test::quietPanel(log)};
    profile::Profile profile{panel};

    ProfileOnImage()
    {
        panel.boot();
        panel.runFor(3 * sim::kNsPerSecond);
        profile.finish();
    }
    std::optional<profile::EntryCost> entry(const std::string& name) const
    {
        for (const profile::EntryCost& e : profile.entries())
            if (e.name == name) return e;
        return std::nullopt;
    }
};

TEST_F(ProfileOnImage, EveryInstructionIsInTheTableAndTheFoldedStacksOnce)
{
    EXPECT_EQ(profile.total(), panel.machine().instructions());
    uint64_t self = 0;
    for (const auto& [context, functions] : profile.functions())
        for (const profile::FunctionCost& f : functions) self += f.self;
    EXPECT_EQ(self, profile.total());

    std::ostringstream folded;
    profile.writeFolded(folded);
    std::istringstream lines(folded.str());
    std::string line;
    uint64_t sum = 0;
    while (std::getline(lines, line)) {
        const size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(line.find(' '), space) << "frames have no spaces: " << line;
        sum += std::stoull(line.substr(space + 1));
    }
    EXPECT_EQ(sum, profile.total());
}

TEST_F(ProfileOnImage, EntryPointsCountTheirCallsAndCostWithCallees)
{
    const auto tick = entry("SysTick");
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->calls, panel.machine().ticks());
    const auto paint = entry("CanvasMsgProc(MSG_PAINT)");
    ASSERT_TRUE(paint);
    EXPECT_GE(paint->calls, 1u);
    EXPECT_GT(paint->instructions / paint->calls, 1000u) << "a paint draws the whole frame";
    const auto timer = entry("TimerMsgProc(MSG_TIMER)");
    ASSERT_TRUE(timer);
    EXPECT_GE(timer->calls, 2u);

    for (const auto& [context, functions] : profile.functions())
        for (const profile::FunctionCost& f : functions) EXPECT_GE(f.inclusive, f.self) << context << " " << f.name;
}

TEST_F(ProfileOnImage, StackHighWaterMarkLiesWithinTheStackAndAboveAnyFrame)
{
    const uint32_t used = panel.stackHighWater();
    EXPECT_GT(used, 32u) << "at least an exception frame";
    EXPECT_LT(used, sim::kMainStackSize);
    // A deeper call leaves the mark deeper.
    panel.machine().write32(sim::kMainStackTop - used - 64, 0);
    EXPECT_EQ(panel.stackHighWater(), used + 64);
}

}  // namespace
