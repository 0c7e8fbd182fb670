/*
 * Runs a panel in slices on one thread and lets other threads steer it through queued jobs. post()
 * and call() fill two queues under mutex_, and serveInbox() runs their jobs on the panel's thread:
 * during a slice from poll(), between slices, or while waitStill() holds the panel in place. Jobs
 * change state_, which belongs to that thread; setState() copies it to shared_ for the others and
 * wakes them. Ending, a restart and unwind() are exceptions that leave whatever was running:
 * serveUntilRestart() turns Ending into the final state, and serve() handles the other two and
 * goes on.
 */
#include "run_control.h"

#include <thread>

#include "panel.h"

namespace sim {

namespace {

// How often a panel that stands still tells its listeners (a page's status)
// and looks at the stop flag.
constexpr auto kStillPeriod = std::chrono::milliseconds(100);

RunState::Why whyOf(Debugger::Halt halt)
{
    switch (halt) {
    case Debugger::Halt::Requested: return RunState::Why::Requested;
    case Debugger::Halt::Breakpoint: return RunState::Why::Breakpoint;
    case Debugger::Halt::Step: return RunState::Why::Step;
    case Debugger::Halt::Watchpoint: return RunState::Why::Watchpoint;
    }
    return RunState::Why::Requested;
}

const char* nameOf(RunState::Why why)
{
    using W = RunState::Why;
    switch (why) {
    case W::None: return "";
    case W::Requested: return "on request";
    case W::Time: return "time";
    case W::Until: return "until";
    case W::Breakpoint: return "breakpoint";
    case W::Watchpoint: return "watchpoint";
    case W::Step: return "step";
    case W::TimeUp: return "time up";
    case W::Stopped: return "stopped";
    case W::Killed: return "killed from GDB";
    case W::Fatal: return "fatal state";
    }
    return "";
}

}  // namespace

// Uses functionAt for a halted panel's place and falls back to the hex address if there is no such
// function or it returns nothing, as in "halted at main (breakpoint)".
std::string describe(const RunState& s, const std::function<std::string(uint32_t)>& functionAt)
{
    using K = RunState::Kind;
    switch (s.kind) {
    case K::Running: return "running";
    case K::Paused: return "paused";
    case K::Halted: {
        std::string where = functionAt ? functionAt(s.pc) : "";
        if (where.empty()) where = hex(s.pc);
        return "halted at " + where + " (" + nameOf(s.why) + ")";
    }
    case K::Ended:
        // Only the report's first line. Without a newline find() gives npos, and substr() then
        // takes the whole report.
        if (s.why == RunState::Why::Fatal) return "fatal state: " + s.report.substr(0, s.report.find('\n'));
        return nameOf(s.why);
    }
    return "";
}

// The constructing thread becomes the owner, the one on which call() and setRealtime() act
// directly, so construct this on the thread that will serve.
RunControl::RunControl(Panel& panel)
    : panel_(panel), machine_(panel.machine()), owner_(std::this_thread::get_id())
{
    state_.pc = machine_.pc();
    shared_ = state_;
    machine_.setDebugger(this);
}

// The machine holds a plain pointer to this object, which must not outlive it.
RunControl::~RunControl() { machine_.setDebugger(nullptr); }

// ---- any thread ------------------------------------------------------------

void RunControl::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        inbox_.push_back({std::move(job)});
        // Lets poll() see without taking the lock that there is work.
        pending_ = true;
    }
    inboxed_.notify_all();
}

// Runs the job on the panel's thread and returns when it is done, passing its exception on. The
// job waits in still_, which poll() does not serve, so it runs between slices or while the panel
// stands still. On the owner's thread it runs directly, since waiting there would block the thread
// that has to serve it.
void RunControl::call(const std::function<void()>& job)
{
    if (owner_ == std::this_thread::get_id()) {
        job();
        return;
    }
    bool done = false;
    std::exception_ptr error;
    std::unique_lock lock(mutex_);
    still_.push_back({job, &done, &error});
    inboxed_.notify_all();
    changed_.wait(lock, [&] { return done || quit_; });
    if (!done) throw Error("the panel is closed");
    if (error) std::rethrow_exception(error);
}

void RunControl::go(const Go& how)
{
    post([this, how] { apply(how); });
}

// Takes effect between slices, where serveUntilRestart() looks at pauseAsked_; halt() instead asks
// the machine to stop within the slice. The state is tested when the job runs, not when it is
// posted.
void RunControl::pause()
{
    post([this] {
        if (state_.kind == RunState::Kind::Running) pauseAsked_ = true;
    });
}

void RunControl::halt()
{
    post([this] {
        if (state_.kind == RunState::Kind::Running) machine_.requestHalt(Debugger::Halt::Requested);
    });
}

void RunControl::end(RunState::Why why)
{
    post([this, why] { endSoon(why); });
}

// A panel that stands still, or stands between slices, ends at once; a
// running one at the end of its idle, at rest, or, when the image's code
// keeps it busy that long, a second later wherever it is.
void RunControl::endSoon(RunState::Why why)
{
    // An ended panel has nothing left to end, except while serveEnded() serves it: there Ending is
    // what leaves the loop.
    if (state_.kind == RunState::Kind::Ended && !examining_) return;
    // The first request stands, with its reason and its deadline.
    if (endPending_) return;
    endWhy_ = why;
    if (state_.stopped() || !inSlice_) throw Ending{};
    endPending_ = true;
    endAskedAt_ = std::chrono::steady_clock::now();
    tryEnd();
}

// Once the machine yields at rest, the slice returns and serveUntilRestart() throws Ending there.
// Otherwise poll() calls this again until kEndWait has passed, and the throw then leaves the
// image's code where it is.
void RunControl::tryEnd()
{
    if (machine_.yieldAtRest()) return;
    if (std::chrono::steady_clock::now() - endAskedAt_ >= kEndWait) throw Ending{};
}

// realtime_ remembers the choice because setState() applies it again at each start. Other threads
// post the change, so both steps happen on the panel's thread.
void RunControl::setRealtime(bool on)
{
    const auto set = [this, on] {
        realtime_ = on;
        machine_.setRealtime(on);
    };
    if (owner_ == std::this_thread::get_id()) set();
    else post(set);
}

RunState RunControl::state() const
{
    std::lock_guard lock(mutex_);
    return shared_;
}

// Returns at once if the version already differs: a caller that knows version 7 gets version 8
// without waiting. After a timeout the state comes back with the version unchanged.
RunState RunControl::waitForChange(uint64_t version, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return shared_.version != version; });
    return shared_;
}

void RunControl::quit()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

// ---- the panel's thread ------------------------------------------------------

void RunControl::addListener(Listener& listener) { listeners_.push_back(&listener); }

void RunControl::removeListener(Listener& listener) { std::erase(listeners_, &listener); }

// The one place where a new state is made public: the copy for other threads comes first, then the
// wake-up, then the listeners on this thread.
void RunControl::setState(RunState::Kind kind, RunState::Why why, bool atRest)
{
    state_.kind = kind;
    state_.why = why;
    state_.atRest = atRest;
    state_.pc = machine_.pc();
    // An ended state keeps its report: endFatal() fills it in before it calls here.
    if (kind != RunState::Kind::Ended) {
        state_.report.clear();
        state_.fatal.reset();
    }
    // Pacing goes on from here: the time that stood still is not caught up.
    if (kind == RunState::Kind::Running) machine_.setRealtime(realtime_);
    ++state_.version;
    {
        std::lock_guard lock(mutex_);
        shared_ = state_;
    }
    changed_.notify_all();
    // Goes through a copy, so a listener may add or remove listeners while it is called; the
    // change counts from the next notice.
    for (Listener* l : std::vector<Listener*>(listeners_)) l->stateChanged(state_);
}

// Sets or removes the machine's breakpoint according to who still wants it, the set or until_.
// Callers must update those first. An address in both keeps its breakpoint when only one of them
// lets go.
void RunControl::placeBreakpoint(uint32_t address)
{
    if (breakpoints_.count(address) != 0 || (until_ && *until_ == address)) {
        machine_.addBreakpoint(address, [this] { machine_.requestHalt(Debugger::Halt::Breakpoint); });
    } else {
        machine_.removeBreakpoint(address);
    }
}

void RunControl::addBreakpoint(uint32_t address)
{
    // Bit 0 is cleared here and in halted(), so 0x8001 and 0x8000 name the same breakpoint.
    address &= ~1u;
    breakpoints_.insert(address);
    placeBreakpoint(address);
}

void RunControl::removeBreakpoint(uint32_t address)
{
    address &= ~1u;
    breakpoints_.erase(address);
    placeBreakpoint(address);
}

void RunControl::setUntil(std::optional<uint32_t> address)
{
    const std::optional<uint32_t> old = until_;
    // Changed before the old address is placed again, or placeBreakpoint() would still find it
    // wanted and leave it set.
    until_ = address ? std::optional<uint32_t>(*address & ~1u) : std::nullopt;
    if (old) placeBreakpoint(*old);
    if (until_) placeBreakpoint(*until_);
}

// A new order replaces the previous one whole: its time limit, its until address and a pause not
// yet acted on. An ended panel ignores it.
void RunControl::apply(const Go& how)
{
    if (state_.kind == RunState::Kind::Ended) return;
    cancelStop();
    if (how.forNs) {
        // Kept beside the event: the event stops the run inside a slice, while this time limits
        // the slices and is checked between them.
        stopAt_ = machine_.now() + *how.forNs;
        timeReason_ = how.timeReason;
        // Outside the panel's state: a snapshot may be taken while it waits.
        stopEvent_ = machine_.scheduleOutsideState(*how.forNs, [this] { timeIsUp(); });
    }
    setUntil(how.until);
    pauseAsked_ = false;
    if (how.step) machine_.stepInstruction();
    // A panel that is running already keeps its state and version, so nobody is told of a change.
    if (state_.kind != RunState::Kind::Running) setState(RunState::Kind::Running, RunState::Why::None, false);
}

// A run for a time ends exactly there: at rest it unwinds to serve(); in
// the image's code (a service that waits, a handler) the panel stands
// still where it is.
void RunControl::timeIsUp()
{
    // The event has fired, so its number is forgotten before cancelStop() could cancel it again.
    stopEvent_ = 0;
    stopAt_.reset();
    if (machine_.yieldAtRest()) {
        // Picked up when the slice has returned; the pause is set there, not in this callback.
        timeUp_ = true;
        return;
    }
    pauseAsked_ = false;
    setState(RunState::Kind::Paused, timeReason_, false);
    waitStill();
}

void RunControl::cancelStop()
{
    if (stopEvent_ != 0) machine_.cancel(stopEvent_);
    stopEvent_ = 0;
    stopAt_.reset();
}

// What came after an end or a restart is worked off by whoever serves on.
void RunControl::keepAfter(std::deque<Job>& jobs, size_t i)
{
    std::lock_guard lock(mutex_);
    // Goes backwards and pushes to the front, which keeps the order and puts these jobs before any
    // that came meanwhile. With four jobs and i = 1, job 3 goes back first, then job 2.
    for (size_t k = jobs.size(); k > i + 1; --k) {
        Job& rest = jobs[k - 1];
        (rest.done != nullptr ? still_ : inbox_).push_front(std::move(rest));
    }
    // Follows inbox_ alone, since that is the queue poll() serves.
    pending_ = !inbox_.empty();
}

// Takes the queues over under the lock and runs the jobs without it, so a job may post further
// ones; those wait for the next round. Jobs from call() are taken only if still is set, and come
// after the posted ones.
void RunControl::serveInbox(bool still)
{
    std::deque<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(inbox_);
        if (still) {
            for (Job& j : still_) jobs.push_back(std::move(j));
            still_.clear();
        }
        pending_ = false;
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        std::exception_ptr error;
        try {
            job.fn();
        } catch (const Ending&) {
            keepAfter(jobs, i);
            throw;
        } catch (const Restarting&) {
            keepAfter(jobs, i);
            throw;
        } catch (const Unwinding&) {
            keepAfter(jobs, i);
            throw;
        } catch (...) {
            // A posted job has no one waiting for its error, so the error leaves through the
            // panel's thread; one from call() is handed to its caller.
            if (job.done == nullptr) throw;
            error = std::current_exception();
        }
        if (job.done != nullptr) {
            {
                // The waiting call() tests done under this lock, so it cannot miss the wake-up
                // that follows.
                std::lock_guard lock(mutex_);
                *job.done = true;
                *job.error = error;
            }
            changed_.notify_all();
        }
    }
}

void RunControl::checkStopFlag()
{
    if (stopFlag_ != nullptr && stopFlag_->load() && state_.kind != RunState::Kind::Ended)
        endSoon(RunState::Why::Stopped);
}

void RunControl::notifySlice()
{
    lastNotice_ = std::chrono::steady_clock::now();
    for (Listener* l : std::vector<Listener*>(listeners_)) l->sliceEnded();
}

// Sleeps until a job comes, but no longer than kStillPeriod, so that the caller gets to look at
// the stop flag again.
void RunControl::waitForInbox()
{
    if (std::chrono::steady_clock::now() - lastNotice_ >= kStillPeriod) notifySlice();
    std::unique_lock lock(mutex_);
    inboxed_.wait_for(lock, kStillPeriod, [&] { return !inbox_.empty() || !still_.empty(); });
}

// Holds the panel where it is, with the interrupted code still on the stack beneath, and serves
// jobs until one sets it running. Returning lets that code go on; an end or a restart leaves by
// exception.
void RunControl::waitStill()
{
    while (state_.stopped()) {
        checkStopFlag();
        serveInbox(true);
        if (!state_.stopped() || (state_.kind == RunState::Kind::Ended && !examining_)) return;
        waitForInbox();
    }
}

void RunControl::poll()
{
    checkStopFlag();
    if (endPending_) tryEnd();
    // Relaxed is enough because this is only a hint: serveInbox() takes the lock before it touches
    // the queue, and a job missed now is found at a later poll.
    if (pending_.load(std::memory_order_relaxed)) serveInbox(false);
}

// Stays in here for as long as the panel is halted. The filter gets the reason and the access by
// reference, so it may change them, or return false to let the run go on unnoticed.
void RunControl::halted(Halt reason, const Access& seen)
{
    Halt why = reason;
    Access access = seen;
    if (haltFilter_ && !haltFilter_(why, access)) return;
    RunState::Why w = whyOf(why);
    const uint32_t pc = machine_.pc() & ~1u;
    // Arriving at the until address is reported as Until even if a breakpoint stands there too.
    // The address serves once; a breakpoint in the set remains.
    if (why == Halt::Breakpoint && until_ && *until_ == pc) {
        w = RunState::Why::Until;
        setUntil(std::nullopt);
    }
    cancelStop();
    pauseAsked_ = false;
    state_.access = access;
    setState(RunState::Kind::Halted, w, false);
    waitStill();
}

// Takes the snapshot that restart() goes back to, then boots. Returns nothing when the panel is
// ready to be served, or the end if the run was over during the boot.
std::optional<RunEnd> RunControl::boot()
{
    try {
        beforeBoot_ = panel_.snapshot();
    } catch (const Error&) {
        beforeBoot_.reset();  // restart() then says it cannot
    }
    booting_ = true;
    const std::optional<RunEnd> end = bootFromHere();
    booting_ = false;
    return end;
}

// Loops because a restart may be asked for during the boot itself: the snapshot is restored and
// the boot begins anew.
std::optional<RunEnd> RunControl::bootFromHere()
{
    for (;;) {
        try {
            panel_.boot();
        } catch (const Restarting&) {
            try {
                restoreBeforeBoot();
            } catch (const Error& e) {
                endFatal(Fatal(Fatal::Kind::Peripheral, std::string("restart: ") + e.what(), machine_.pc(), 0, ""));
                return state_;
            }
            continue;
        } catch (const Ending&) {
            setState(RunState::Kind::Ended, endWhy_, false);
            return state_;
        } catch (const Fatal& f) {
            endFatal(f);
            return state_;
        }
        return std::nullopt;
    }
}

// Clears what the abandoned run left behind. The stop event lies outside the panel's state, so the
// restore would not remove it. The halt request is made for the boot that follows.
void RunControl::restoreBeforeBoot()
{
    inSlice_ = false;
    endPending_ = false;
    timeUp_ = false;
    cancelStop();
    panel_.restore(*beforeBoot_);
    machine_.requestHalt(Debugger::Halt::Requested);
}

void RunControl::endFatal(const Fatal& f)
{
    // Filled in before setState(), which publishes them along with the new state.
    state_.report = f.what();
    state_.fatal = f;
    setState(RunState::Kind::Ended, RunState::Why::Fatal, false);
}

// True means only that the restart is queued: the job's exception unwinds to serve() or
// bootFromHere(). Without a snapshot, outside both, or after the end it is refused.
bool RunControl::restart()
{
    if (!beforeBoot_ || !(serving_ || booting_) || state_.kind == RunState::Kind::Ended) return false;
    post([] { throw Restarting{}; });
    return true;
}

void RunControl::unwind(std::function<void()> atRest) { throw Unwinding{std::move(atRest)}; }

// Runs the panel until it ends; endNs is a point in virtual time, and 0 sets no limit. Each pass
// first does what the last exception asked for, now that the interrupted code is off the stack.
RunEnd RunControl::serve(uint64_t endNs)
{
    serving_ = true;
    bool restarting = false;
    std::function<void()> atRest;
    for (;;) {
        try {
            if (atRest) {
                inSlice_ = false;
                endPending_ = false;
                timeUp_ = false;
                cancelStop();
                // Emptied before it is called, so that it is not run a second time if it throws.
                std::exchange(atRest, {})();
            }
            if (std::exchange(restarting, false)) {
                restoreBeforeBoot();
                if (std::optional<RunEnd> end = bootFromHere()) {
                    serving_ = false;
                    return *end;
                }
            }
            const RunEnd end = serveUntilRestart(endNs);
            serving_ = false;
            return end;
        } catch (const Restarting&) {
            restarting = true;
        } catch (Unwinding& u) {
            atRest = std::move(u.atRest);
        } catch (const Error& e) {
            endFatal(Fatal(Fatal::Kind::Peripheral, std::string("restart: ") + e.what(), machine_.pc(), 0, ""));
            serving_ = false;
            return state_;
        }
    }
}

RunEnd RunControl::serveUntilRestart(uint64_t endNs)
{
    try {
        for (;;) {
            checkStopFlag();
            // Jobs from call() are served here between slices of a running panel; for one that
            // stands still, waitStill() takes them just below.
            serveInbox(!state_.stopped());
            if (state_.stopped()) {
                if (state_.kind == RunState::Kind::Ended) return state_;
                waitStill();
                continue;
            }
            const uint64_t now = machine_.now();
            if (endNs != 0 && now >= endNs) {
                setState(RunState::Kind::Ended, RunState::Why::TimeUp, machine_.atRest());
                break;
            }
            if (stopAt_ && now >= *stopAt_) {
                // A run for no time, or one whose end an event at the same
                // time has not reached yet: it ends here, at rest.
                cancelStop();
                setState(RunState::Kind::Paused, timeReason_, machine_.atRest());
                continue;
            }
            if (pauseAsked_) {
                pauseAsked_ = false;
                cancelStop();
                setState(RunState::Kind::Paused, RunState::Why::Requested, machine_.atRest());
                continue;
            }
            uint64_t slice = realtime() ? kSliceNs : kFastSliceNs;
            // The last slice is cut to end on time: with 1 ms left before endNs it is at most
            // 1,000,000 ns.
            if (endNs != 0) slice = std::min(slice, endNs - now);
            if (stopAt_) slice = std::min(slice, *stopAt_ - now);
            // Tells endSoon() that the image may be in the middle of something, so that it first
            // tries for a point at rest.
            inSlice_ = true;
            panel_.runFor(slice);
            inSlice_ = false;
            // The slice came back because tryEnd() had it yield, or ran out in the meantime;
            // either way this is a place to end.
            if (endPending_) throw Ending{};
            if (std::exchange(timeUp_, false)) setState(RunState::Kind::Paused, timeReason_, machine_.atRest());
            notifySlice();
        }
    } catch (const Ending&) {
        cancelStop();
        inSlice_ = false;
        endPending_ = false;
        setState(RunState::Kind::Ended, endWhy_, machine_.atRest());
    } catch (const Fatal& f) {
        inSlice_ = false;
        endFatal(f);
    } catch (const std::exception& e) {
        inSlice_ = false;
        // A device model that failed: the run cannot go on either.
        endFatal(Fatal(Fatal::Kind::Peripheral, e.what(), machine_.pc(), 0, ""));
    }
    notifySlice();
    return state_;
}

// Lets an ended panel be examined: jobs are served until done() holds or an end is asked for,
// which arrives as Ending and only leaves the loop.
void RunControl::serveEnded(const std::function<bool()>& done)
{
    examining_ = true;
    try {
        while (!done()) {
            checkStopFlag();
            serveInbox(true);
            // Asked again because a job may just have made it true; otherwise the loop would wait
            // up to kStillPeriod for nothing.
            if (done()) break;
            waitForInbox();
        }
    } catch (const Ending&) {
    }
    examining_ = false;
}

}  // namespace sim
