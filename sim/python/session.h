// An emulated panel on a thread of its own, driven through its run
// control: a run stops where the run control stops it (a time, an address,
// a debugger's halt, Ctrl-C) and goes on later from the same point. Every
// access to the panel is a job on that thread, run while the panel stands
// still, so nothing here shares the emulator between threads.
//
//   sim::Session s(options, calibration);          // loads and boots the image
//   s.run(sim::kNsPerSecond, std::nullopt, never);  // Stop::Time
//   uint32_t ticks = s.get([&] { return s.panel().read32("g_TimerTicksCount"); });
//
// A fatal state of the image ends the panel's runs: run() throws
// FatalStop from then on, while get() and exec() still read its memory; so
// does a replay that leaves its record (Diverged).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "board_devices.h"
#include "coverage.h"
#include "gdb/machine_target.h"
#include "journal.h"
#include "panel.h"
#include "widget_tree.h"
#include "run_control.h"

namespace sim {

// The image's fatal state as the panel's thread found it.
struct FatalState {
    Fatal::Kind kind;
    std::string report;
    uint32_t pc;
    uint32_t address;
    std::string function;
    Registers registers;
};

class FatalStop : public std::runtime_error {
public:
    explicit FatalStop(FatalState s) : std::runtime_error(s.report), state(std::move(s)) {}
    FatalState state;
};

// A call from another thread while a run goes on: the panel serves one at a time.
class Busy : public std::runtime_error {
public:
    Busy() : std::runtime_error("the panel is running: it serves one call at a time") {}
};

// A replay that left its record (a check failed) ends the panel's runs.
class Diverged : public std::runtime_error {
public:
    explicit Diverged(const std::string& why) : std::runtime_error(why) {}
};

// The record file could not be written.
class CannotRecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the session's journal does (journal.h): nothing (no journal), keep
// a record from the end of the boot, or replay one instead of booting.
struct Recording {
    std::string path;     // record to it
    std::string options;  // the record's line: how the panel was made
    std::shared_ptr<const Record> replay;
};

class Session {
public:
    // Halted: someone else stopped the panel (a debugger's breakpoint or halt).
    enum class Stop { Time, Breakpoint, Interrupted, Halted };

    // Loads and boots the image (or puts it in the replayed record's start);
    // throws Error for bad input or a record of another image, CannotRecord,
    // FatalStop when the image reaches a fatal state while booting.
    Session(const PanelOptions& options, const TouchScreen::Calibration& calibration, Recording recording = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs `job` on the panel's thread while the panel stands still; its
    // exception passes to the caller. Throws Busy while a run goes on.
    void exec(const std::function<void()>& job);
    template <class F>
    auto get(F fn) -> decltype(fn())
    {
        std::optional<decltype(fn())> result;
        exec([&] { result.emplace(fn()); });
        return std::move(*result);
    }

    // Lets the panel run for `forNs` of virtual time (none: no limit), or
    // until the CPU is about to execute `breakAt`. `interrupt` is asked on
    // the caller's thread every 50 ms of wall time whether to stop early; the
    // panel then stops at the end of its slice (5 ms of virtual time).
    // Throws FatalStop, Diverged, or Error once the panel is closed.
    Stop run(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt, const std::function<bool()>& interrupt);

    // Ends the panel and its thread, from any thread: a run that another
    // thread waits in ends with Error. Once closed, nothing runs. A record
    // ends with `why`.
    void close(const std::string& why = "closed");

    // Puts a GDB stub on the panel, listening on host:port (port 0: a free
    // one); the port it listens on. Throws std::runtime_error when it cannot.
    uint16_t serveGdb(const std::string& host, uint16_t port);

    // The state the last run() stopped in (why, pc, a watched access).
    RunState lastStop() const
    {
        std::lock_guard lock(mutex_);
        return lastStop_;
    }
    // Pauses a run at the end of its slice, from any thread (a peer that failed).
    void pause() { control_->pause(); }

    // For jobs, on the panel's thread.
    Panel& panel() { return *panel_; }
    RunControl& control() { return *control_; }
    BoardDevices& board() { return *board_; }
    // The image's variables by type, its widget tree and queue (from boot on).
    debuginfo::PanelInspection& inspection() { return *inspection_; }
    // The messages (failed opens, the GDB stub's) so far.
    std::string log() const { return log_.str(); }
    // Connects the touch screen (with the image's own calibration, or the
    // session's where the image sets none) and starts its conversions on
    // first use: a panel that nobody touches runs without their interrupts.
    TouchScreen& touch();
    // What the image ran since the panel was made, for Panel.coverage().
    coverage::Coverage& coverage() { return *coverage_; }
    // The journal of a record or a replay; null for neither.
    Journal* journal() { return journal_.get(); }

private:
    void main(PanelOptions options, Recording recording);
    // Where a replay left its record, once that ended the run ("" else).
    std::string divergence() const;
    static FatalState stateOf(const RunState& end, const Machine& m);

    TouchScreen::Calibration calibration_;
    std::thread thread_;
    std::mutex callers_;  // one caller at a time
    std::mutex closing_;  // one join of the thread

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    RunState lastStop_;
    bool started_ = false;
    bool exited_ = false;
    std::exception_ptr startError_;
    std::atomic<bool> running_{false};   // between a run's start and its stop
    std::atomic<bool> quitting_{false};
    std::string endWhy_ = "closed";  // the End entry of a record, set before quitting_

    // Made on the panel's thread before started_, gone after exited_.
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<BoardDevices> board_;
    std::unique_ptr<coverage::Coverage> coverage_;
    std::unique_ptr<RunControl> control_;
    std::unique_ptr<gdb::MachineTarget> gdb_;
    std::unique_ptr<debuginfo::PanelInspection> inspection_;
    std::unique_ptr<Journal> journal_;  // before the run control goes
    std::ostringstream log_;
};

}  // namespace sim
