#include "python/session.h"

#include <chrono>
#include <utility>

namespace sim {

namespace {

// How often a run looks whether the caller wants it to stop.
constexpr uint64_t kPollNs = 10 * kNsPerMs;

}  // namespace

Session::Session(const PanelOptions& options, const TouchScreen::Calibration& calibration)
    : calibration_(calibration)
{
    thread_ = std::thread([this, options] { main(options); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pauses_ > 0 || exited_; });
    if (exited_) {
        lock.unlock();
        thread_.join();
        std::rethrow_exception(startError_);
    }
}

Session::~Session() { close(); }

void Session::close()
{
    std::lock_guard closing(closing_);
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    quitting_ = true;
    cv_.notify_all();
    thread_.join();
}

void Session::main(PanelOptions options)
{
    try {
        options.trace = &trace_;
        options.log = sim::logTo(log_);
        panel_ = std::make_unique<Panel>(options);
        board_ = std::make_unique<BoardDevices>(*panel_);
        try {
            panel_->boot();
        } catch (const Fatal& f) {
            throw FatalStop(stateOf(f, panel_->machine()));
        }
    } catch (...) {
        board_.reset();
        panel_.reset();
        std::lock_guard lock(mutex_);
        startError_ = std::current_exception();
        exited_ = true;
        cv_.notify_all();
        return;
    }

    schedulePoll();
    try {
        try {
            pause();
            // The resident firmware's message loop, for as long as the panel lives.
            for (;;) panel_->runFor(kTickPeriodNs);
        } catch (const Fatal& f) {
            fatal_ = stateOf(f, panel_->machine());
        } catch (const std::exception& e) {
            const Registers r = panel_->machine().registers();
            fatal_ = FatalState{Fatal::Kind::Peripheral, e.what(), r.pc, 0, "", r};
        }
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
        }
        cv_.notify_all();
        for (;;) pause();
    } catch (const Quit&) {
    }
    board_.reset();
    panel_.reset();
    std::lock_guard lock(mutex_);
    exited_ = true;
    cv_.notify_all();
}

FatalState Session::stateOf(const Fatal& f, const Machine& m)
{
    return FatalState{f.kind, f.what(), f.pc, f.address, f.function, m.registers()};
}

// Serves the callers' jobs until one of them resumes the run. Called where
// the panel's thread stands still: inside the emulator at a stop, or
// outside any run.
void Session::pause()
{
    std::unique_lock lock(mutex_);
    ++pauses_;
    cv_.notify_all();
    for (;;) {
        cv_.wait(lock, [&] { return job_ != nullptr || quit_; });
        if (quit_) throw Quit{};
        const std::function<void()>* job = job_;
        const bool resumes = jobResumes_;
        job_ = nullptr;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        jobError_ = error;
        jobDone_ = true;
        cv_.notify_all();
        if (resumes && !error) return;
    }
}

void Session::handOver(std::unique_lock<std::mutex>& lock, const std::function<void()>& job, bool resumes)
{
    if (exited_) throw Error("the panel is closed");
    if (running_) throw Busy();
    job_ = &job;
    jobResumes_ = resumes;
    jobDone_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return jobDone_ || exited_; });
    if (!jobDone_) throw Error("the panel's thread has ended");
    if (jobError_) std::rethrow_exception(std::exchange(jobError_, nullptr));
}

void Session::exec(const std::function<void()>& job)
{
    std::lock_guard caller(callers_);
    std::unique_lock lock(mutex_);
    handOver(lock, job, false);
}

Session::Stop Session::run(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt,
                           const std::function<bool()>& interrupt)
{
    std::unique_lock caller(callers_);
    const std::function<void()> start = [&] {
        if (fatal_) throw FatalStop(*fatal_);
        disarm();
        interrupt_ = false;
        Machine& m = panel_->machine();
        if (forNs) stopEvent_ = m.schedule(*forNs, [this] { stopHere(Stop::Time); });
        if (breakAt) {
            breakpoint_ = *breakAt & ~1u;
            m.addBreakpoint(*breakpoint_, [this] { stopHere(Stop::Breakpoint); });
        }
    };
    std::unique_lock lock(mutex_);
    // The job runs inside the pause counted last; the stop is the next one,
    // which may come before this thread sees that the job is done.
    const uint64_t paused = pauses_;
    handOver(lock, start, true);
    // From here on other callers are refused rather than kept waiting for the stop.
    running_ = true;
    caller.unlock();
    struct Ran {
        bool& running;
        ~Ran() { running = false; }  // with the lock held
    } ran{running_};

    bool asked = false;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return pauses_ != paused || dead_ || exited_; })) {
        if (asked) continue;
        lock.unlock();
        const bool stop = interrupt();
        lock.lock();
        if (stop) {
            interrupt_ = true;
            asked = true;
        }
    }
    if (dead_) throw FatalStop(*fatal_);
    if (pauses_ == paused) throw Error("the panel is closed");
    return stop_;
}

void Session::stopHere(Stop why)
{
    stop_ = why;
    disarm();
    pause();
}

void Session::disarm()
{
    Machine& m = panel_->machine();
    if (stopEvent_ != 0) m.cancel(stopEvent_);
    stopEvent_ = 0;
    // A breakpoint's own handler may remove it: the machine runs a copy.
    if (breakpoint_) m.removeBreakpoint(*breakpoint_);
    breakpoint_.reset();
}

void Session::schedulePoll()
{
    panel_->machine().schedule(kPollNs, [this] {
        if (quitting_) throw Quit{};
        if (interrupt_.exchange(false)) stopHere(Stop::Interrupted);
        schedulePoll();
    });
}

TouchScreen& Session::touch()
{
    if (!touchStarted_) {
        board_->connectTouch(calibration_);
        touchStarted_ = true;
    }
    return board_->touch;
}

}  // namespace sim
