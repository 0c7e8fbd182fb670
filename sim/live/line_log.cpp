/*
 * Passes text lines from many threads, one at a time under a mutex, to a sink or a descriptor, and
 * counts those beyond a burst so that the next line to pass reports them first.
 */
#include "line_log.h"

#include <unistd.h>

#include <cerrno>

namespace live {

LineLog::LineLog(std::string prefix, int fd, std::function<Clock::time_point()> now)
    : prefix_(std::move(prefix)), fd_(fd), now_(std::move(now))
{
}

LineLog::LineLog(sim::Log sink, std::function<Clock::time_point()> now) : sink_(std::move(sink)), now_(std::move(now))
{
}

void LineLog::line(const std::string& text)
{
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    // The window is fixed, not sliding: the line that opens it sets its start, 20 lines pass, the
    // 21st is only counted, and one 1000 ms or more after the start opens the next.
    if (inPeriod_ == 0 || now - periodStart_ >= kPeriod) {
        periodStart_ = now;
        inPeriod_ = 0;
    }
    if (inPeriod_ == kBurst) {
        ++dropped_;
        return;
    }
    ++inPeriod_;
    std::string held;
    if (dropped_ > 0)
        held = std::to_string(dropped_) + " more line" + (dropped_ == 1 ? "" : "s") + " not shown (at most " +
               std::to_string(kBurst) + " a second)";
    dropped_ = 0;
    // The sink runs under the mutex, so it must not call line() itself.
    if (sink_) {
        if (!held.empty()) sink_(held);
        sink_(text);
        return;
    }
    std::string out;
    if (!held.empty()) out = prefix_ + held + "\n";
    out += prefix_ + text + "\n";
    // One write for the whole text, so that lines of other threads come
    // before or after it, never inside.
    for (size_t done = 0; done < out.size();) {
        const ssize_t n = write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace live
