// The one owner of where the emulated panel is and what runs next. Every
// front end (panel-sim's own loop, the live view, the GDB stub, the Python
// module) is an adapter over it: they ask through one inbox, from any
// thread, and hear of every change of state.
//
//   sim::RunControl control(panel);              // after boot(): paused
//   control.go(sim::RunControl::Go::time(sim::kNsPerSecond));    // any thread
//   sim::RunEnd end = control.serve(0);          // the panel's thread, until the run ends
//
// States. Running; Paused, by a request at the end of the slice that runs
// (5 ms of virtual time at most), or by a run for a time exactly at its end;
// Halted, before an instruction of the image (a breakpoint, a watchpoint, a
// step, a debugger's interrupt: at the image's next instruction); Ended,
// with why. `atRest` tells a panel that stands still between two turns of
// the resident firmware's message loop, with nothing of the image's on the
// host's stack (where a snapshot can be taken), from one inside the image's
// code or a service.
//
// Threads. Requests (go, pause, halt, end, realtime) and jobs may come from
// any thread; they land in one inbox that the panel's thread alone works
// off: between slices, at every event of virtual time and while it waits
// stopped. Jobs posted with post() run at the first of these; call() jobs
// only between slices or while the panel stands still (paused, halted or
// ended). Listeners are told on the panel's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "snapshot.h"

namespace sim {

class Panel;

struct RunState {
    enum class Kind { Running, Paused, Halted, Ended };
    enum class Why {
        None,         // Running, or Paused before anything ran
        Requested,    // a pause or a debugger's interrupt
        Time,         // a run for a time reached its end
        Until,        // a run until an address reached it
        Breakpoint,   // a debugger's breakpoint
        Watchpoint,   // after the instruction that made a watched access
        Step,         // one instruction done
        TimeUp,       // Ended: the run's end of time
        Stopped,      // Ended: stopped on request (Ctrl-C, close)
        Killed,       // Ended: a debugger killed the run
        Fatal,        // Ended: a fatal state of the image
    };
    Kind kind = Kind::Paused;
    Why why = Why::None;
    uint32_t pc = 0;             // where the CPU is (Halted, Paused)
    Debugger::Access access;     // Watchpoint: the access
    bool atRest = true;          // Paused or Ended between two slices of the loop
    std::string report;          // Fatal: the emulator's report
    std::optional<Fatal> fatal;  // Fatal: the state as the emulator found it
    uint64_t version = 0;        // advances at every change

    bool stopped() const { return kind != Kind::Running; }
};

// How serve() ended: the run's end of time, a stop on request, a kill from
// a debugger, or a fatal state of the image.
using RunEnd = RunState;

// "running", "paused", "halted at Timer11OnExecute (breakpoint)", "time up", ...
std::string describe(const RunState& state, const std::function<std::string(uint32_t)>& functionAt);

class RunControl : private Debugger {
public:
    static constexpr uint64_t kSliceNs = 5 * kNsPerMs;
    // Flat out, a slice is longer: it takes a fraction of a millisecond of
    // wall time, and the message loop makes its ticks inside the engine
    // within one; requests from the front ends are still taken at the
    // next tick (the machine's debugger poll).
    static constexpr uint64_t kFastSliceNs = 100 * kNsPerMs;
    // How long an end waits for the image's code to let the panel come to rest.
    static constexpr auto kEndWait = std::chrono::seconds(1);

    // What a run goes until: any of these that comes first (none: until
    // stopped). One instruction, when `step`, before anything else.
    struct Go {
        std::optional<uint64_t> forNs;
        std::optional<uint32_t> until;  // an address of the image, Thumb bit ignored
        bool step = false;
        RunState::Why timeReason = RunState::Why::Time;

        static Go time(uint64_t ns)
        {
            Go g;
            g.forNs = ns;
            return g;
        }
        static Go instruction()
        {
            Go g;
            g.step = true;
            return g;
        }
    };

    // Told on the panel's thread. stateChanged() at every change of state;
    // sliceEnded() after every slice that ran and while stopped, about ten
    // times a second.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void stateChanged(const RunState& state) = 0;
        virtual void sliceEnded() {}
    };

    // Becomes the machine's debugger. The panel starts paused.
    explicit RunControl(Panel& panel);
    ~RunControl() override;
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // ---- any thread ----
    void go(const Go& how);
    void resume() { go({}); }
    // Paused at the end of the running slice.
    void pause();
    // Halted before the image's next instruction (a debugger's interrupt);
    // a panel that stands still already stays where it is.
    void halt();
    // Ends the run with Stopped or Killed: a panel that stands still at
    // once, a running one where it next comes to rest (so that its state can
    // be saved), or, when the image's code keeps it busy for kEndWait, there.
    void end(RunState::Why why = RunState::Why::Stopped);
    void setRealtime(bool on);
    // `job` runs on the panel's thread at its next look into the inbox.
    void post(std::function<void()> job);
    // Runs `job` on the panel's thread while the panel stands still (or
    // between two slices of a run) and returns once it has run; its
    // exception passes to the caller, and Error once the panel's thread has
    // ended. From the panel's thread itself it runs at once.
    void call(const std::function<void()>& job);
    RunState state() const;
    // Waits up to `timeout` for a state newer than `version`; the state then.
    RunState waitForChange(uint64_t version, std::chrono::milliseconds timeout);
    // Polled as the inbox is: when it turns true the run ends with Stopped
    // (a signal handler's flag). Set before the run starts.
    void setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }

    // The panel's thread ends: callers waiting in call() are let go.
    void quit();

    // ---- the panel's thread ----
    void addListener(Listener& listener);
    void removeListener(Listener& listener);
    // Panel::boot() under control (a debugger may halt it before its first
    // instruction): the end when it did not come back, a fatal state or
    // an end asked meanwhile.
    std::optional<RunEnd> boot();
    // Runs the panel as asked until the run ends: at virtual time `endNs`
    // (0: no end), on end(), by a kill, or in a fatal state. The panel
    // stands still whenever it is not asked to go.
    RunEnd serve(uint64_t endNs);
    // After the run ended: works off the inbox (a debugger examining the
    // ended panel) until `done` returns true or end() is asked again.
    void serveEnded(const std::function<bool()>& done);
    // go() at once; the version of the state it made (the panel runs).
    uint64_t goNow(const Go& how)
    {
        apply(how);
        return state_.version;
    }
    bool realtime() const { return realtime_; }
    // In serve(): past boot, where unwind() may be used.
    bool serving() const { return serving_ && !booting_; }
    // Halted before the image's next instruction wherever the panel stands:
    // before boot(), before the reset entry's first (a debugger that waits
    // to begin there).
    void haltAtNextInstruction() { machine_.requestHalt(Debugger::Halt::Requested); }
    // Boots the image again, halted before the reset entry's first
    // instruction: the panel goes back to the state it had before boot()
    // (code written since stays, as a debugger's `load` leaves it). False,
    // changing nothing, when there is no such state (a panel booted before
    // its run control, or one whose state could not be taken) or the run
    // has ended; else it happens at the next look into the inbox.
    bool restart();
    // Breakpoints of a debugger; they halt with Why::Breakpoint.
    void addBreakpoint(uint32_t address);
    void removeBreakpoint(uint32_t address);
    const RunState& current() const { return state_; }
    Panel& panel() { return panel_; }
    Machine& machine() { return machine_; }

    // Going back (history.h). Unwinds the host's stack to serve() and runs
    // `atRest` there, with nothing under way, where the panel's state may be
    // replaced; the run goes on as `atRest` leaves it (goNow(): running).
    // From a job or a halt filter on the panel's thread, inside serve().
    [[noreturn]] void unwind(std::function<void()> atRest);
    // Sees every halt before the panel stops there, and may change why:
    // false lets the run go on as though there had been none. Empty: none.
    using HaltFilter = std::function<bool(Debugger::Halt& why, Debugger::Access& access)>;
    void setHaltFilter(HaltFilter filter) { haltFilter_ = std::move(filter); }

private:
    struct Ending {};  // unwinds the host's stack once the run ends; never escapes serve()
    struct Restarting {};  // unwinds it for restart(); never escapes serve()
    struct Unwinding {     // unwinds it for unwind(); never escapes serve()
        std::function<void()> atRest;
    };
    // A call() job has `done` and `error`, which it sets once it has run.
    struct Job {
        std::function<void()> fn;
        bool* done = nullptr;
        std::exception_ptr* error = nullptr;
    };

    // Debugger
    void poll() override;
    bool quiet() const override
    {
        return !(stopFlag_ != nullptr && stopFlag_->load()) && !endPending_ && !pending_.load(std::memory_order_relaxed);
    }
    void halted(Halt why, const Access& access) override;

    // Works off the inbox (with `still`, the jobs that wait for a panel
    // that stands still too).
    void serveInbox(bool still);
    void keepAfter(std::deque<Job>& jobs, size_t done);
    // Waits while the panel stands still, working off the inbox.
    void waitStill();
    // Tells the listeners when due, then waits a little for the inbox.
    void waitForInbox();
    void apply(const Go& how);
    RunEnd serveUntilRestart(uint64_t endNs);
    // Panel::boot(), again after each restart() asked meanwhile.
    std::optional<RunEnd> bootFromHere();
    void restoreBeforeBoot();
    void setState(RunState::Kind kind, RunState::Why why, bool atRest);
    void endFatal(const Fatal& f);
    void checkStopFlag();
    void endSoon(RunState::Why why);
    void tryEnd();
    void placeBreakpoint(uint32_t address);
    void setUntil(std::optional<uint32_t> address);
    void timeIsUp();
    void cancelStop();
    void notifySlice();

    Panel& panel_;
    Machine& machine_;
    std::thread::id owner_;
    std::vector<Listener*> listeners_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;   // the state advanced, or a job is done
    std::condition_variable inboxed_;   // something came into the inbox
    std::deque<Job> inbox_;
    std::deque<Job> still_;             // jobs for a panel that stands still
    bool quit_ = false;
    std::atomic<bool> pending_{false};  // inbox_ holds something: the running panel's cheap look
    RunState shared_;                   // the state as other threads see it
    const std::atomic<bool>* stopFlag_ = nullptr;

    // The panel's thread only.
    RunState state_;
    bool realtime_ = false;
    bool pauseAsked_ = false;
    bool examining_ = false;                 // in serveEnded()
    RunState::Why endWhy_ = RunState::Why::Stopped;
    bool endPending_ = false;                // an end waits for the idle to reach rest
    std::chrono::steady_clock::time_point endAskedAt_{};
    bool inSlice_ = false;                   // serve() is inside the message loop
    bool timeUp_ = false;                    // a run for a time ended the slice at rest
    std::optional<uint64_t> stopAt_;         // a run for a time ends here
    RunState::Why timeReason_ = RunState::Why::Time;
    uint64_t stopEvent_ = 0;                 // the event at stopAt_
    std::optional<uint32_t> until_;          // a run until an address ends there
    std::set<uint32_t> breakpoints_;         // a debugger's
    std::optional<Snapshot> beforeBoot_;     // for restart()
    HaltFilter haltFilter_;
    bool serving_ = false;                   // in serve()
    bool booting_ = false;                   // in boot()
    std::chrono::steady_clock::time_point lastNotice_{};
};

}  // namespace sim
