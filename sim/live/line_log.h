// Lines on standard error from many threads at once (each page's, each
// request's): each line goes out whole in one write, and at most a burst of
// lines in each period, so that a page that sends a flood of bad messages
// cannot flood the terminal. What is held back is counted and said before
// the next line that goes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "log_sink.h"

namespace live {

class LineLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kBurst = 20;
    static constexpr std::chrono::milliseconds kPeriod{1000};

    // Lines start with `prefix` ("panel-sim: ") and go to file descriptor
    // `fd`; `now` is the clock (a test's own).
    explicit LineLog(std::string prefix, int fd = 2, std::function<Clock::time_point()> now = Clock::now);
    // Lines go to `sink` instead, which adds its own prefix and writes
    // each line it is given whole.
    explicit LineLog(sim::Log sink, std::function<Clock::time_point()> now = Clock::now);

    // `text` without its newline.
    void line(const std::string& text);

private:
    std::string prefix_;
    int fd_ = -1;
    sim::Log sink_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    Clock::time_point periodStart_{};
    size_t inPeriod_ = 0;
    size_t dropped_ = 0;
};

}  // namespace live
