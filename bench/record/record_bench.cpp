// What record and replay cost on the monitor image with the Modbus slave
// model on COM1 (the live clock, a request a second), run flat out:
//   - a recording: the wall time of a run with --record's journal against
//     one without, and the record's bytes for an hour of panel time;
//   - a replay: an hour of the recorded monitor replayed, in wall seconds;
//   - going back: the history a debugger keeps (its bytes after an hour)
//     and the wall time of one step back at the end of that hour, from the
//     furthest point after a kept snapshot (0.99 s of panel time on).
// Usage: record_bench [SECONDS] (panel seconds of the long runs, default 3600)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "board_devices.h"
#include "history.h"
#include "journal.h"
#include "modbus_slave_model.h"
#include "panel.h"
#include "run_control.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The monitor as panel-sim runs it with --com1 sim:modbus, booted.
struct Monitor {
    std::ostringstream log;
    std::unique_ptr<sim::Panel> panel;
    std::unique_ptr<sim::BoardDevices> board;
    std::unique_ptr<sim::RunControl> control;
    std::unique_ptr<sim::Journal> journal;
    Monitor()
    {
        sim::PanelOptions options;
        options.image = PANEL_APP_ELF;
        options.log = sim::logTo(log);
        options.peers[1] = std::make_shared<sim::ModbusSlaveModel>(sim::ModbusSlaveModel::Options{});
        panel = std::make_unique<sim::Panel>(options);
        board = std::make_unique<sim::BoardDevices>(*panel);
        control = std::make_unique<sim::RunControl>(*panel);
        control->boot();
    }
    void withJournal()
    {
        journal = std::make_unique<sim::Journal>(*panel, *control, [this](bool pressed, int32_t x, int32_t y) {
            if (pressed) board->touch.press(x, y);
            else board->touch.release();
        });
    }
    // Runs to `seconds` of panel time; the wall seconds it took.
    double run(double seconds)
    {
        const auto start = Clock::now();
        control->resume();
        control->serve(static_cast<uint64_t>(seconds * 1e9));
        return since(start);
    }
};

struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "record-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// Best of three, to see past a busy machine.
template <typename Run>
double best(Run run)
{
    double b = 1e300;
    for (int i = 0; i < 3; ++i) b = std::min(b, run());
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double hour = 3600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: record_bench [SECONDS]\n"
                        "Prints what recording, replaying and going back cost on the monitor image with the Modbus\n"
                        "slave model, flat out: a recording's extra wall time, a record's bytes and a replay's wall\n"
                        "time for SECONDS of panel time (default 3600), and a debugger's history and backward step.\n\n"
                        "Exit status: 0 on success, 1 when a run fails, 2 on usage errors.\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("record_bench 1\n");
            return 0;
        }
        char* end = nullptr;
        hour = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || !(hour >= 10 && hour <= 86400)) {
            std::fprintf(stderr, "record_bench: SECONDS '%s' is not 10 to 86400 (see --help)\n", argv[i]);
            return 2;
        }
    }
    Folder folder;
    if (folder.path.empty()) {
        std::fprintf(stderr, "record_bench: cannot make a temp folder\n");
        return 1;
    }
    const std::string recordPath = (folder.path / "monitor.rec").string();
    try {
        // A recording's cost, over ten minutes of panel time.
        const double shortRun = std::min(hour, 600.0);
        const double plain = best([&] { return Monitor().run(shortRun); });
        const double recording = best([&] {
            Monitor m;
            m.withJournal();
            m.journal->recordTo((folder.path / "short.rec").string(), "record_bench");
            const double wall = m.run(shortRun);
            m.journal->ended("time up");
            return wall;
        });
        std::printf("recording: %.0f s of panel time in %.3f s of wall time, %.3f s without a record: %+.1f %%  [<= +5 %%]\n",
                    shortRun, recording, plain, (recording / plain - 1) * 100);

        // An hour recorded, and replayed.
        uint64_t bytes = 0;
        uint64_t instructions = 0;
        {
            Monitor m;
            m.withJournal();
            m.journal->recordTo(recordPath, "record_bench");
            m.run(hour);
            m.journal->ended("time up");
            bytes = m.journal->bytesWritten();
            instructions = m.panel->machine().instructions();
        }
        std::printf("record: %.2f MB for %.0f s of panel time (%.2f MB an hour)\n", static_cast<double>(bytes) / 1e6,
                    hour, static_cast<double>(bytes) / 1e6 * 3600 / hour);
        Monitor replay;
        replay.withJournal();
        sim::Record record = sim::Record::load(recordPath);
        const auto start = Clock::now();
        replay.journal->replay(std::move(record));
        replay.control->resume();
        replay.control->serve(replay.journal->endNs());
        const double replayWall = since(start);
        if (!replay.journal->divergence().empty() || replay.panel->machine().instructions() != instructions) {
            std::fprintf(stderr, "record_bench: the replay left its record: %s\n", replay.journal->divergence().c_str());
            return 1;
        }
        std::printf("replay: %.0f s of the recorded monitor in %.2f s of wall time (%llu checkpoints as recorded)\n",
                    hour, replayWall, static_cast<unsigned long long>(replay.journal->checkpointsPassed()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_bench: %s\n", e.what());
        return 1;
    }

    // Going back: the panel on a thread of its own, as under GDB.
    std::unique_ptr<Monitor> m;
    std::unique_ptr<sim::History> history;
    bool ready = false;
    std::thread panelThread([&] {
        m = std::make_unique<Monitor>();
        m->withJournal();
        history = std::make_unique<sim::History>(*m->panel, *m->control, *m->journal);
        history->keepNow();
        ready = true;
        const sim::RunEnd end = m->control->serve(0);
        if (end.why != sim::RunState::Why::Stopped)
            std::fprintf(stderr, "record_bench: the run ended: %s\n", sim::describe(end, {}).c_str());
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim::RunControl& control = *m->control;
    const auto waitFor = [&](sim::RunState::Kind kind, uint64_t after) {
        sim::RunState s = control.state();
        while (s.kind != kind || s.version <= after) s = control.waitForChange(s.version, std::chrono::seconds(60));
        return s;
    };
    const auto historyStart = Clock::now();
    uint64_t version = control.state().version;
    control.go(sim::RunControl::Go::time(static_cast<uint64_t>((hour - 0.01) * 1e9)));
    version = waitFor(sim::RunState::Kind::Paused, version).version;
    const double historyWall = since(historyStart);
    double worst = 0, total = 0;
    const int steps = 5;
    for (int i = 0; i < steps; ++i) {
        const auto start = Clock::now();
        history->stepBack();
        version = waitFor(sim::RunState::Kind::Halted, version).version;
        const double s = since(start);
        worst = std::max(worst, s);
        total += s;
    }
    std::printf("history: %zu snapshots of %.0f s of panel time, %.1f MB (%.1f MB an hour); the run kept it in %.2f s of wall time\n",
                history->snapshots(), hour, static_cast<double>(history->bytes()) / 1e6,
                static_cast<double>(history->bytes()) / 1e6 * 3600 / hour, historyWall);
    std::printf("step back: %.1f ms of wall time, worst of %d at %.2f s of panel time  [<= 100 ms]\n", worst * 1e3,
                steps, hour - 0.01);
    control.end();
    panelThread.join();
    history.reset();
    m.reset();
    return 0;
}
