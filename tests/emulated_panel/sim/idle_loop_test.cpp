// The panel's idle loop made inside the engine gives the run that the host
// makes step by step: the same state at the end (registers, memory, events,
// counts, time), the same serial trace and screen, for runs where ticks come
// alone and runs where other events and interrupts keep stopping it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "modbus_slave_model.h"
#include "panel.h"
#include "run_control.h"

namespace {

constexpr uint64_t kMs = sim::kNsPerMs;

struct Outcome {
    std::vector<uint8_t> state;
    std::string trace;
    std::vector<uint16_t> screen;
    uint64_t now = 0, instructions = 0, ticks = 0;
};

struct Case {
    const char* name;
    const char* image;
    bool slave;         // COM1 served by the Modbus slave model, faulting at random
    const char* touches;  // a touch script, or null
    uint64_t pieceNs;   // runFor() in pieces of this length; 0: served by a run control, flat out
    uint64_t totalNs;
};

Outcome outcomeOf(const Case& c, bool inEngine)
{
    std::ostringstream trace, log;
    sim::PanelOptions options;
    options.image = c.image;
    options.trace = &trace;
    options.log = sim::logTo(log);
    options.responseTimeoutNs = options.byteTimeoutNs = 50 * kMs;
    if (c.slave) {
        sim::ModbusSlaveModel::Options slave;
        slave.values = {{2026, 12, 21, 1, 8, 5, 3}};
        slave.faultRate = 0.3;
        slave.seed = 7;
        options.peers[1] = std::make_shared<sim::ModbusSlaveModel>(slave);
    }
    sim::Panel panel(options);
    sim::BoardDevices board(panel);
    panel.machine().setIdleInEngine(inEngine);
    panel.boot();
    sim::TouchScript script;
    if (c.touches != nullptr) {
        std::istringstream text(c.touches);
        script = sim::parseTouchScript(text, "script");
        board.start(&script);
    }
    if (c.pieceNs == 0) {
        sim::RunControl control(panel);
        control.resume();
        control.serve(panel.machine().now() + c.totalNs);
    } else {
        for (uint64_t ran = 0; ran < c.totalNs; ran += c.pieceNs) panel.runFor(c.pieceNs);
    }
    Outcome r;
    r.state = panel.snapshot().state();
    r.trace = trace.str();
    r.screen = panel.screen().pixels();
    r.now = panel.machine().now();
    r.instructions = panel.machine().instructions();
    r.ticks = panel.machine().ticks();
    return r;
}

class IdleInEngine : public testing::TestWithParam<Case> {};

TEST_P(IdleInEngine, GivesTheRunThatTheHostMakesStepByStep)
{
    const Outcome host = outcomeOf(GetParam(), false);
    const Outcome engine = outcomeOf(GetParam(), true);
    EXPECT_EQ(engine.ticks, host.ticks);
    EXPECT_EQ(engine.instructions, host.instructions);
    EXPECT_EQ(engine.now, host.now);
    EXPECT_EQ(engine.trace, host.trace);
    EXPECT_TRUE(engine.screen == host.screen) << "the screens differ";
    EXPECT_TRUE(engine.state == host.state) << "the panels' states differ";
    EXPECT_GT(host.ticks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, IdleInEngine,
    testing::Values(
        // Nothing but ticks and the clock's repaint.
        Case{"MonitorAlone", PANEL_APP_ELF, false, nullptr, 20'000 * kMs, 20'000 * kMs},
        // A run's end between ticks, at every length from 1 ms up.
        Case{"MonitorInOddPieces", PANEL_APP_ELF, false, nullptr, 7 * kMs + 3, 3'000 * kMs},
        // A read every second, with faults and timeouts.
        Case{"MonitorWithASlave", PANEL_APP_ELF, true, nullptr, 1'000 * kMs, 12'000 * kMs},
        // As panel-sim runs it: the run control's slices, its debugger's polls.
        Case{"MonitorServedWithASlave", PANEL_APP_ELF, true, nullptr, 0, 12'000 * kMs},
        // The converter's interrupt every millisecond, and touches.
        Case{"TouchDemoTouched", PANEL_TOUCH_DEMO_ELF, false,
             "0 press 100 100\n60 press 150 150\n180 release\n300 press 285 62\n420 release\n", 100 * kMs,
             1'000 * kMs}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
