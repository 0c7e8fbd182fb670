// An emulated panel on a thread of its own, so that a run can stop anywhere
// (at a breakpoint, at a virtual time, inside a service) and go on later
// from the same point: at a stop the panel's thread waits inside the
// emulator and does the caller's work there. Every access to the panel
// happens on that thread, so nothing here needs the emulator to be shared
// between threads.
//
//   sim::Session s(options, calibration);        // loads and boots the image
//   s.run(sim::kNsPerSecond, std::nullopt, never); // Stop::Time
//   uint32_t ticks = s.get([&] { return s.panel().read32("g_TimerTicksCount"); });
//
// A fatal state of the image ends the panel's runs: run() throws
// FatalStop from then on, while get() and exec() still read its memory.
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
#include "panel.h"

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

class Session {
public:
    enum class Stop { Time, Breakpoint, Interrupted };

    // Loads and boots the image; throws Error for bad input, FatalStop when
    // the image reaches a fatal state while booting.
    Session(const PanelOptions& options, const TouchScreen::Calibration& calibration);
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
    // panel then stops at its next 10 ms of virtual time.
    Stop run(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt, const std::function<bool()>& interrupt);

    // Ends the panel and its thread, from any thread: a run that another
    // thread waits in ends with Error. Once closed, nothing runs.
    void close();

    // For jobs, on the panel's thread.
    Panel& panel() { return *panel_; }
    BoardDevices& board() { return *board_; }
    // The serial frames and the messages (failed opens) so far.
    std::string trace() const { return trace_.str(); }
    std::string log() const { return log_.str(); }
    // Connects the touch screen (with the image's own calibration, or the
    // session's where the image sets none) and starts its conversions on
    // first use: a panel that nobody touches runs without their interrupts.
    TouchScreen& touch();

private:
    struct Quit {};

    void main(PanelOptions options);
    // Gives `job` to the panel's thread and waits until it is done (with
    // `resumes`, the panel runs on after it); `lock` holds mutex_.
    void handOver(std::unique_lock<std::mutex>& lock, const std::function<void()>& job, bool resumes);
    void pause();
    void stopHere(Stop why);
    void disarm();
    void schedulePoll();
    static FatalState stateOf(const Fatal& f, const Machine& m);

    TouchScreen::Calibration calibration_;
    std::thread thread_;
    std::mutex callers_;  // one caller at a time
    std::mutex closing_;  // one join of the thread

    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool jobResumes_ = false;
    bool jobDone_ = false;
    std::exception_ptr jobError_;
    std::exception_ptr startError_;
    uint64_t pauses_ = 0;
    bool dead_ = false;
    bool quit_ = false;
    bool exited_ = false;
    bool running_ = false;  // between a run's start and its stop
    std::atomic<bool> interrupt_{false};
    std::atomic<bool> quitting_{false};  // ends a run that no stop ends

    // The panel's thread only.
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<BoardDevices> board_;
    std::ostringstream trace_;
    std::ostringstream log_;
    bool touchStarted_ = false;
    Stop stop_ = Stop::Time;
    uint64_t stopEvent_ = 0;
    std::optional<uint32_t> breakpoint_;
    std::optional<FatalState> fatal_;
};

}  // namespace sim
