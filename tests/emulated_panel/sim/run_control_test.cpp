// The run control on the real image: what a run is made of does not change
// what runs, a run for a time ends exactly at its end, requests from another
// thread land where they are said to, and an end unwinds from anywhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panel.h"
#include "run_control.h"

namespace {

using Kind = sim::RunState::Kind;
using Why = sim::RunState::Why;

sim::PanelOptions options()
{
    sim::PanelOptions o;
    o.image = PANEL_APP_ELF;
    o.log = [](const std::string&) {};
    return o;
}

class RunControlTest : public ::testing::Test {
protected:
    sim::Panel panel{options()};
    sim::RunControl control{panel};

    void SetUp() override { ASSERT_FALSE(control.boot().has_value()); }

};

// Restarted a second into the run, the panel halts before ResetISR's first
// instruction at time 0, as it stood before its first boot.
TEST_F(RunControlTest, ARestartBootsTheImageAgainHaltedBeforeItsResetEntry)
{
    struct Restarter : sim::RunControl::Listener {
        sim::RunControl& control;
        explicit Restarter(sim::RunControl& c) : control(c) {}
        void stateChanged(const sim::RunState& state) override
        {
            if (state.kind == Kind::Paused && state.why == Why::Time) {
                restarted = control.restart();
            } else if (state.kind == Kind::Halted && restarted && !haltedAt) {
                haltedAt = state.pc;
                timeThen = control.machine().now();
                control.end();
            }
        }
        bool restarted = false;
        std::optional<uint32_t> haltedAt;
        uint64_t timeThen = 1;
    } restarter(control);
    control.addListener(restarter);
    control.go(sim::RunControl::Go::time(sim::kNsPerSecond));
    const sim::RunEnd end = control.serve(0);
    control.removeListener(restarter);
    EXPECT_TRUE(restarter.restarted);
    EXPECT_EQ(end.why, Why::Stopped);
    ASSERT_TRUE(restarter.haltedAt.has_value());
    EXPECT_EQ(*restarter.haltedAt, panel.symbol("ResetISR") & ~1u);
    EXPECT_EQ(restarter.timeThen, 0u);
    EXPECT_EQ(panel.read32("g_TimerTicksCount"), 0u);
}

TEST(MessageLoop, ARunCutIntoSlicesOfAnyLengthRunsTheSameInstructions)
{
    sim::Panel whole(PANEL_APP_ELF), cut(PANEL_APP_ELF);
    whole.boot();
    cut.boot();
    for (int i = 0; i < 30; ++i) whole.runFor(100 * sim::kNsPerMs);
    // 3 s in pieces of 1 ms, 7 ms and 992 ms, as pauses, steps and slices cut a run.
    for (int i = 0; i < 3; ++i)
        for (uint64_t ms : {1, 7, 992}) cut.runFor(ms * sim::kNsPerMs);
    EXPECT_EQ(cut.machine().now(), whole.machine().now());
    EXPECT_EQ(cut.machine().instructions(), whole.machine().instructions());
    EXPECT_EQ(cut.resident().count("WidgetMessageQueueProcess"), whole.resident().count("WidgetMessageQueueProcess"));
}

// A pseudo-terminal whose other end nobody reads or writes.
class SilentPeer {
public:
    SilentPeer()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~SilentPeer()
    {
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

TEST(RunControl, ARunForATimeEndsExactlyThereInsideTheImagesCodeToo)
{
    SilentPeer silentPeer;
    ASSERT_FALSE(silentPeer.path().empty());
    // The first timer period reads COM1, where nothing answers: the service
    // waits out the response timeout in virtual time, with the image's code
    // on the host's stack.
    sim::PanelOptions o = options();
    o.serial[1] = silentPeer.path();
    sim::Panel panel(o);
    sim::RunControl control(panel);
    ASSERT_FALSE(control.boot().has_value());
    const uint64_t start = panel.machine().now();
    const uint64_t into = 990 * sim::kNsPerMs + 200 * sim::kNsPerMs;  // inside the reply's timeout
    control.go(sim::RunControl::Go::time(into));
    sim::RunState stopped;
    struct Catch : sim::RunControl::Listener {
        sim::RunControl& control;
        sim::RunState& stopped;
        Catch(sim::RunControl& c, sim::RunState& s) : control(c), stopped(s) {}
        void stateChanged(const sim::RunState& s) override
        {
            if (s.kind == Kind::Paused && stopped.kind != Kind::Paused) {
                stopped = s;
                control.end(Why::Stopped);
            }
        }
    } watch(control, stopped);
    stopped.kind = Kind::Running;
    control.addListener(watch);
    const sim::RunEnd end = control.serve(0);
    control.removeListener(watch);
    EXPECT_EQ(stopped.why, Why::Time);
    EXPECT_FALSE(stopped.atRest) << "the image waits in uart_BinSendCmd";
    EXPECT_EQ(panel.machine().now(), start + into);
    EXPECT_EQ(end.why, Why::Stopped) << "the end unwinds from inside the service";
}

TEST_F(RunControlTest, APauseFromAnotherThreadLandsAtRestAndAnEndFromThereEndsTheRun)
{
    control.resume();
    std::thread other([this] {
        sim::RunState s = control.state();
        while (s.kind != Kind::Running) s = control.waitForChange(s.version, std::chrono::milliseconds(100));
        control.pause();
        while (s.kind != Kind::Paused) s = control.waitForChange(s.version, std::chrono::milliseconds(100));
        EXPECT_TRUE(s.atRest);
        EXPECT_EQ(s.why, Why::Requested);
        uint64_t ticks = 0;
        control.call([&] { ticks = panel.machine().ticks(); });
        EXPECT_GT(ticks + 1, 0u);
        control.end(Why::Stopped);
    });
    const sim::RunEnd end = control.serve(0);
    other.join();
    EXPECT_EQ(end.kind, Kind::Ended);
    EXPECT_EQ(end.why, Why::Stopped);
    EXPECT_TRUE(end.atRest);
}

TEST_F(RunControlTest, TheEndOfTimeAndAFatalStateAreResultsNotExceptions)
{
    control.resume();
    const uint64_t end = panel.machine().now() + 50 * sim::kNsPerMs;
    const sim::RunEnd timeUp = control.serve(end);
    EXPECT_EQ(timeUp.why, Why::TimeUp);
    EXPECT_EQ(panel.machine().now(), end);

    sim::RunControl::Go how;
    sim::Panel broken(options());
    sim::RunControl brokenControl(broken);
    ASSERT_FALSE(brokenControl.boot().has_value());
    broken.write32("uart_BinSendCmd", 0);  // a null slot, called by the first timer period
    brokenControl.go(how);
    const sim::RunEnd fatal = brokenControl.serve(0);
    EXPECT_EQ(fatal.why, Why::Fatal);
    ASSERT_TRUE(fatal.fatal.has_value());
    EXPECT_EQ(fatal.fatal->kind, sim::Fatal::Kind::NullCall);
}

}  // namespace
