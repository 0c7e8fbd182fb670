// The stack high-water mark of the monitor image (the stack painted at
// boot) after ten minutes of panel time with presses and drags all over the
// screen and modbus-slave faulting a tenth of its replies: below half of the
// image's 4 KiB stack, and below the static worst case of stack-report;
// that static figure is always the one of the image that ran.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "panel.h"
#include "profile.h"
#include "report.h"
#include "slave_process.h"
#include "touch_panel.h"

namespace {

constexpr uint32_t kImageStack = 4096;
constexpr uint64_t kMinutes = 10;

// A press, a drag across the screen and a release every 3 s, at points
// that walk over the whole screen.
std::string touchScript()
{
    std::ostringstream script;
    for (uint64_t ms = 500, i = 0; ms < kMinutes * 60'000; ms += 3000, ++i) {
        const uint64_t x = (i * 37) % 320, y = (i * 53) % 240;
        script << ms << " press " << x << " " << y << "\n";
        script << ms + 100 << " press " << (x + 160) % 320 << " " << (y + 120) % 240 << "\n";
        script << ms + 200 << " press " << (319 - x) << " " << (239 - y) << "\n";
        script << ms + 300 << " release\n";
    }
    return script.str();
}

TEST(StackHighWater, TenMinutesOfTouchesAndFaultedRepliesStayBelowHalfTheStackAndTheStaticWorstCase)
{
    std::string why;
    const uint32_t staticWorst = profile::staticWorstStack(PANEL_APP_ELF, &why);
    ASSERT_GT(staticWorst, 0u) << why;

    test::SlaveProcess slave({"--fault-rate", "0.1", "--seed", "3", "--slow-ms", "150"});
    ASSERT_FALSE(slave.path().empty());
    std::ostringstream log;
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.serial[1] = slave.path();
    options.responseTimeoutNs = 50 * sim::kNsPerMs;
    options.byteTimeoutNs = 50 * sim::kNsPerMs;
    options.log = sim::logTo(log);
    sim::Panel panel(options);
    sim::TouchScreen touch(panel.machine());
    panel.boot();
    sim::connectTouchScreen(panel, touch, sim::TouchScreen::kDefaultCalibration);
    touch.startConversions();
    std::istringstream script(touchScript());
    sim::playTouchScript(panel.machine(), touch, sim::parseTouchScript(script, "touches"));

    panel.runFor(kMinutes * 60 * sim::kNsPerSecond);

    EXPECT_GE(touch.presses(), 3 * kMinutes * 20);
    EXPECT_GT(panel.resident().count("uart_BinSendCmd"), kMinutes * 60 - 2);
    const uint32_t highWater = panel.stackHighWater();
    EXPECT_GT(highWater, 0u);
    EXPECT_LT(highWater, kImageStack / 2);
    EXPECT_LE(highWater, staticWorst);
    std::cout << "stack high-water mark " << highWater << " bytes; static worst case " << staticWorst << " bytes\n";
    slave.stop(SIGTERM);
    EXPECT_NE(slave.log().find("faults injected"), std::string::npos);
}

TEST(StaticWorstStack, IsStackReportsFigureForTheImageThatRan)
{
    for (const std::string image : {PANEL_APP_ELF, PANEL_TOUCH_DEMO_ELF}) {
        SCOPED_TRACE(image);
        const std::filesystem::path path(image);
        const uint32_t expected =
            stack::summarize(stack::readGraph(path.parent_path().string(), path.stem().string()), {}, nullptr)
                .total();
        std::string why;
        EXPECT_EQ(profile::staticWorstStack(image, &why), expected) << why;
    }
}

}  // namespace
