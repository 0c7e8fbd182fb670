/*
 * Runs an emulated panel on its own thread and lets other threads drive it through the run
 * control. The constructor starts main(), which builds the panel's parts, boots or replays, and
 * then serves until the session is closed. exec() and run() hand jobs to that thread. callers_
 * admits one caller at a time, running_ turns callers away during a run, and mutex_ guards the
 * start and exit flags and the last stop. close() ends the loop and joins the thread.
 */
#include "python/session.h"

#include <chrono>
#include <utility>

#include "source_lines.h"

namespace sim {

Session::Session(const PanelOptions& options, const TouchScreen::Calibration& calibration, Recording recording)
    : calibration_(calibration)
{
    thread_ = std::thread([this, options, recording = std::move(recording)] { main(options, recording); });
    std::unique_lock lock(mutex_);
    // main() sets exactly one of the two flags first: started_ after a good start, exited_ with
    // startError_ after a failed one.
    cv_.wait(lock, [&] { return started_ || exited_; });
    if (!started_) {
        lock.unlock();
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the program, so the join happens here.
        thread_.join();
        std::rethrow_exception(startError_);
    }
}

Session::~Session() { close(); }

void Session::close(const std::string& why)
{
    std::lock_guard closing(closing_);
    // A second closer waits on closing_ and then finds the thread already joined.
    if (!thread_.joinable()) return;
    // Written before quitting_, because main() reads it on the panel's thread once it sees
    // quitting_ set.
    endWhy_ = why;
    quitting_ = true;
    control_->end(RunState::Why::Stopped);
    thread_.join();
}

void Session::main(PanelOptions options, Recording recording)
{
    try {
        options.keepSerialFrames = true;  // serial_trace reads them
        options.log = sim::logTo(log_);
        panel_ = std::make_unique<Panel>(options);
        // A fatal state's report names the source line of each place.
        panel_->machine().setSourceLines(coverage::sourceLines(panel_->image()));
        board_ = std::make_unique<BoardDevices>(*panel_);
        try {
            coverage_ = std::make_unique<coverage::Coverage>(panel_->machine(), panel_->image());
        } catch (const coverage::Error& e) {
            throw Error(e.what());
        }
        control_ = std::make_unique<RunControl>(*panel_);
        inspection_ = std::make_unique<debuginfo::PanelInspection>(panel_->machine(), options.image, kTickPeriodNs);
        // The callback plays touches back: a press goes through touch(), which connects the touch
        // screen first, while a release goes straight to the device.
        if (!recording.path.empty() || recording.replay)
            journal_ = std::make_unique<Journal>(*panel_, *control_, [this](bool pressed, int32_t x, int32_t y) {
                if (pressed) touch().press(x, y);
                else board_->touch.release();
            });
        if (recording.replay) {
            // Compared before replay() puts the recorded start into the panel.
            if (recording.replay->imageHash != panel_->imageHash())
                throw Error("the record is of another image than " + options.image + ": it was made by " +
                            recording.replay->options);
            // The record's start instead of a boot.
            journal_->replay(*recording.replay);
        } else {
            if (const std::optional<RunEnd> end = control_->boot()) throw FatalStop(stateOf(*end, panel_->machine()));
            if (!recording.path.empty()) {
                try {
                    journal_->recordTo(recording.path, recording.options);
                } catch (const Error& e) {
                    // A type of its own lets the caller tell an unwritable record from other start
                    // errors.
                    throw CannotRecord(e.what());
                }
            }
        }
    } catch (...) {
        // The parts are taken down on the thread that made them, the journal before the run
        // control it uses and the panel last. Only then does exited_ let the constructor rethrow.
        journal_.reset();
        control_.reset();
        coverage_.reset();
        board_.reset();
        panel_.reset();
        std::lock_guard lock(mutex_);
        startError_ = std::current_exception();
        exited_ = true;
        cv_.notify_all();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    cv_.notify_all();

    // The resident firmware's message loop, for as long as the panel lives:
    // it stands still between the caller's runs.
    const RunEnd end = control_->serve(0);
    // The record ends where the run did.
    if (journal_) {
        if (end.why == RunState::Why::Fatal) journal_->ended("fatal state");
        else journal_->ended(quitting_ ? endWhy_ : describe(end, {}));
    }
    // An ended panel is still read (its fatal state examined) until closed.
    if (!quitting_) control_->serveEnded([this] { return quitting_.load(); });
    gdb_.reset();
    control_->quit();
    std::lock_guard lock(mutex_);
    exited_ = true;
    cv_.notify_all();
}

FatalState Session::stateOf(const RunState& end, const Machine& m)
{
    if (!end.fatal) throw Error("the panel is closed");
    const Fatal& f = *end.fatal;
    return FatalState{f.kind, f.what(), f.pc, f.address, f.function, m.registers()};
}

void Session::exec(const std::function<void()>& job)
{
    // Held until the job is done, so a second caller waits its turn. A job must therefore not call
    // exec(), get() or run() itself: it would wait for a lock that its own caller holds.
    std::lock_guard caller(callers_);
    // Checked under callers_: run() sets running_ before it releases that lock, so a caller that
    // waited through the start of a run gets Busy.
    if (running_) throw Busy();
    {
        std::lock_guard lock(mutex_);
        if (exited_) throw Error("the panel is closed");
    }
    control_->call(job);
}

Session::Stop Session::run(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt,
                           const std::function<bool()>& interrupt)
{
    std::unique_lock caller(callers_);
    if (running_) throw Busy();
    uint64_t started = 0;
    control_->call([&] {
        // The check and the start share one job, so the state cannot change between them on the
        // panel's thread.
        const RunState& now = control_->current();
        if (now.kind == RunState::Kind::Ended) {
            if (now.why == RunState::Why::Fatal) throw FatalStop(stateOf(now, panel_->machine()));
            if (const std::string why = divergence(); !why.empty()) throw Diverged(why);
            throw Error("the panel is closed");
        }
        RunControl::Go how;
        how.forNs = forNs;
        how.until = breakAt;
        started = control_->goNow(how);
    });
    // From here on other callers are refused rather than kept waiting for the stop.
    running_ = true;
    caller.unlock();
    // Clears running_ on every way out, also when interrupt() or one of the throws below leaves
    // the function.
    struct Ran {
        std::atomic<bool>& running;
        ~Ran() { running = false; }
    } ran{running_};

    // The first stop after the run began.
    bool asked = false;
    RunState state = control_->state();
    // A stop counts only if its version is later than the run's start. With started at 7, a
    // stopped state of version 6 is left over from before and is passed over; one of version 8
    // ends the wait.
    while (state.version <= started || !state.stopped()) {
        // The pause is requested once; the loop then goes on waiting, since the panel stops only
        // later and may stop for another reason first.
        if (!asked && interrupt()) {
            asked = true;
            control_->pause();
        }
        state = control_->waitForChange(state.version, std::chrono::milliseconds(50));
    }
    using W = RunState::Why;
    {
        std::lock_guard lock(mutex_);
        lastStop_ = state;
    }
    if (state.kind == RunState::Kind::Ended) {
        if (state.why == W::Fatal) {
            std::optional<FatalState> f;
            // Uses the run control directly, because running_ is still set and exec() would throw
            // Busy.
            control_->call([&] { f = stateOf(state, panel_->machine()); });
            throw FatalStop(*f);
        }
        std::string diverged;
        if (!quitting_) control_->call([&] { diverged = divergence(); });
        if (!diverged.empty()) throw Diverged(diverged);
        throw Error("the panel is closed");
    }
    switch (state.why) {
    case W::Time: return Stop::Time;
    case W::Until: return Stop::Breakpoint;
    // A requested stop that this call did not ask for, such as one through pause(), counts as
    // Halted.
    case W::Requested: return asked ? Stop::Interrupted : Stop::Halted;
    default: return Stop::Halted;
    }
}

std::string Session::divergence() const
{
    // The journal ends the run where a replay diverges.
    return journal_ ? journal_->divergence() : std::string();
}

uint16_t Session::serveGdb(const std::string& host, uint16_t port)
{
    uint16_t listening = 0;
    exec([&] {
        if (gdb_) throw Error("the panel already has a GDB stub");
        gdb_ = std::make_unique<gdb::MachineTarget>(*control_, host, port,
                                                     [this](const std::string& line) { log_ << "gdb: " << line << "\n"; });
        // Read back from the server, as port 0 leaves the choice of port open.
        listening = gdb_->server().port();
    });
    return listening;
}

TouchScreen& Session::touch()
{
    // Nothing once connected; a restore brings back whether it was.
    board_->connectTouch(calibration_);
    return board_->touch;
}

}  // namespace sim
