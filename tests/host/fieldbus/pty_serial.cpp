/*
 * Carries binary requests and replies over the master side of a pseudo-terminal. The constructor
 * keeps its descriptor in a local until opening and line settings have both succeeded, so a
 * failure leaves the object without a handle but with an error text. An exchange drops stale
 * input, sends the request and gathers the reply, with one deadline spanning both directions. The
 * descriptor is non-blocking, so the waiting is done in poll.
 */
#include "pty_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr int kReplyTimeoutMs = 1000;
constexpr int kFrameGapMs = 50;  // far above 3.5 characters at 19200 baud
constexpr auto kExchangeLimit = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// Shortens a wait to what is left before the deadline: with 30 ms left, a wanted 50 becomes 30.
// Zero means the deadline has passed.
int msLeft(Clock::time_point deadline, int wanted)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left < wanted ? static_cast<int>(left) : wanted;
}

bool writeAll(int fd, const uint8_t* data, uint32_t length, Clock::time_point deadline)
{
    while (length != 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, msLeft(deadline, kReplyTimeoutMs)) <= 0) return false;
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        // A write may accept only part of the data; the rest goes out on the next pass.
        data += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

}  // namespace

PtySerial::PtySerial()
{
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char path[128];
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, path, sizeof path) != 0) {
        // The text is built before close, which may change errno.
        error_ = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    // Line settings set through the master apply to the pair: raw, so that no
    // byte is echoed or translated even before the peer configures its side.
    termios settings{};
    bool set = tcgetattr(fd, &settings) == 0;
    if (set) {
        cfmakeraw(&settings);
        set = cfsetspeed(&settings, B19200) == 0 && tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    if (!set) {
        error_ = std::string("pseudo-terminal settings: ") + std::strerror(errno);
        close(fd);
        return;
    }
    fd_ = fd;
    peerPath_ = path;
}

PtySerial::~PtySerial()
{
    if (fd_ >= 0) close(fd_);
}

uint32_t PtySerial::exchange(uint32_t handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                             uint32_t responseLength)
{
    const int fd = static_cast<int>(handle);
    const auto deadline = Clock::now() + kExchangeLimit;
    lastReply_.clear();
    tcflush(fd, TCIFLUSH);  // a late reply to an earlier request is not this one's
    if (!writeAll(fd, request, requestLength, deadline)) return 0;

    uint32_t received = 0;
    while (received < responseLength) {
        pollfd p{fd, POLLIN, 0};
        // The wait is worked out afresh on every pass, so a peer that keeps sending is still cut
        // off at the deadline.
        const int wait = msLeft(deadline, received == 0 ? kReplyTimeoutMs : kFrameGapMs);
        if (wait == 0 || poll(&p, 1, wait) <= 0) break;
        const ssize_t n = read(fd, response + received, responseLength - received);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        received += static_cast<uint32_t>(n);
    }
    lastReply_.assign(response, response + received);
    return received != 0 ? 1u : 0u;
}
