/*
 * Carries request and reply exchanges over serial ports that are opened by a settings text such as
 * COM1,9600,N,8,1. open() turns the text into a handle, and sendCommand() uses that handle to get
 * an answer from the journal if it has one, else from a peer object, else from a host terminal
 * device. Waiting on a device happens in wall time, but the time reported for an exchange is
 * computed from the baud rate and the timeouts. With a journal attached, live opens and exchanges
 * are handed to it, together with their messages and frames. A snapshot holds handles and
 * settings; descriptors are found or opened again on restore.
 */
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "journal.h"

namespace sim {

namespace {

// Keeps empty parts, so a missing field still counts: "a,,b" gives three parts. An empty text
// gives none.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline() yields nothing after a final separator. Without this, "COM1,9600,N,8," would give
    // four parts and be refused for its form, not for its empty stop bits.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Takes decimal digits alone: no sign, no blanks. Leading zeros pass, so "01" is 1. On failure
// `*value` keeps what it had.
bool parseNumber(const std::string& text, uint32_t* value)
{
    // Nine digits reach 999,999,999 at most, which fits 32 bits, so the loop below needs no
    // overflow check.
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = v;
    return true;
}

// B0 marks a rate that is not supported; parseSerialSettings() refuses the settings on it, so a
// rate added here is accepted there too.
speed_t speedOf(uint32_t baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

// The steady clock does not jump when the host's time is set. Its zero point is arbitrary: use
// differences between two readings.
int64_t wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits up to `ns` for input; true when some is there.
bool waitReadable(int fd, uint64_t ns)
{
    // The deadline is fixed once, so a poll() interrupted by a signal resumes with the time left
    // instead of starting the wait over.
    const int64_t deadline = wallNs() + static_cast<int64_t>(ns);
    for (;;) {
        const int64_t left = deadline - wallNs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Rounded up to whole milliseconds: 1,200,000 ns left waits 2 ms. Rounding down would turn
        // the last fraction of a millisecond into a busy loop of poll() calls with timeout 0.
        const int r = poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
        // A hangup or an error wakes poll() too; without readable input it counts as no input, so
        // callers see it as they see a timeout.
        if (r > 0) return (p.revents & POLLIN) != 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// Checks the fields from left to right and reports the first that is wrong. `error` may be null
// and is left alone on success. The ranges accepted here are relied on later: openDevice() indexes
// a table by the data bits, and lineNs() divides by the baud rate.
std::optional<SerialSettings> parseSerialSettings(const std::string& text, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<SerialSettings> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    const std::vector<std::string> f = split(text, ',');
    if (f.size() != 5) return fail("expected COMn,baud,parity,databits,stopbits");
    SerialSettings s;
    uint32_t n = 0;
    // The length test comes first so that at least one character follows "COM" when substr(3) is
    // taken. Port 0 is refused, as numbering starts at COM1.
    if (f[0].size() < 4 || f[0].compare(0, 3, "COM") != 0 || !parseNumber(f[0].substr(3), &n) || n == 0)
        return fail("port '" + f[0] + "' is not COM1, COM2, ...");
    s.port = n;
    if (!parseNumber(f[1], &s.baud) || speedOf(s.baud) == B0)
        return fail("baud rate '" + f[1] + "' is not one of 1200 to 230400");
    if (f[2].size() != 1 || (f[2][0] != 'N' && f[2][0] != 'E' && f[2][0] != 'O'))
        return fail("parity '" + f[2] + "' is not N, E or O");
    s.parity = f[2][0];
    if (!parseNumber(f[3], &n) || n < 5 || n > 8) return fail("data bits '" + f[3] + "' are not 5 to 8");
    s.dataBits = n;
    if (!parseNumber(f[4], &n) || (n != 1 && n != 2)) return fail("stop bits '" + f[4] + "' are not 1 or 2");
    s.stopBits = n;
    return s;
}

// Seconds and microseconds of the frame's time, the port, the direction's character, the bytes in
// hex, then the note. A time of 1,234,567,890 ns prints as 1.234567: the part below a microsecond
// is cut off, not rounded.
std::string traceLine(const SerialFrame& frame)
{
    // Large enough for the widest values: 11 digits of seconds from a 64-bit nanosecond count and
    // 10 digits of port come to 37 characters with the terminator.
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%6llu.%06llu] COM%u %c", static_cast<unsigned long long>(frame.timeNs / 1'000'000'000),
                  static_cast<unsigned long long>(frame.timeNs / 1000 % 1'000'000), frame.port,
                  static_cast<char>(frame.direction));
    std::string line = stamp;
    char b[4];
    for (uint8_t byte : frame.bytes) {
        std::snprintf(b, sizeof b, " %02X", byte);
        line += b;
    }
    if (!frame.note.empty()) line += "  (" + frame.note + ")";
    return line;
}

SerialPorts::SerialPorts(Log log) : log_(std::move(log)) {}

// Ports served by a peer, or open without a device, hold -1 and have nothing to close.
SerialPorts::~SerialPorts()
{
    for (auto& [handle, port] : ports_)
        if (port.fd >= 0) ::close(port.fd);
}

void SerialPorts::setTimeouts(uint64_t responseNs, uint64_t byteNs)
{
    responseNs_ = responseNs;
    byteNs_ = byteNs;
}

// The clock serves more than the trace: settle() measures elapsed virtual time with it, and a peer
// is told the time by it. Without a clock that time counts as 0.
void SerialPorts::setTrace(std::ostream* out, std::function<uint64_t()> clock)
{
    trace_ = out;
    clock_ = std::move(clock);
}

// Returns 0 when the open fails. An open the journal answers repeats the recorded messages and
// handle; any other is done live and then recorded, if there is a journal.
uint32_t SerialPorts::open(const std::string& settings)
{
    if (journal_ != nullptr) {
        if (std::optional<Journal::OpenAnswer> a = journal_->openAnswer(settings)) {
            for (const std::string& m : a->messages) log_(m);
            if (a->handle == 0) return 0;
            const auto s = parseSerialSettings(settings, nullptr);
            if (!s) return 0;
            // The device, where one is given, serves the port once the run
            // has left the record.
            ports_[a->handle] = Port{openDevice(*s, "uart_Open(\"" + settings + "\"): "), *s, peerOf(s->port)};
            // Keeps later live opens clear of recorded handles: after a recorded handle 7 the next
            // live one is at least 8.
            nextHandle_ = std::max(nextHandle_, a->handle + 1);
            return a->handle;
        }
    }
    // What the open says goes into the journal too.
    std::vector<std::string> messages;
    // openLive() and openDevice() report through `log_`, so it is swapped for a collector while
    // they run. The real log must be back before the messages are passed on below, or they would
    // go into the list being read.
    Log outer = std::exchange(log_, [&messages](const std::string& line) { messages.push_back(line); });
    const uint32_t handle = openLive(settings);
    log_ = std::move(outer);
    for (const std::string& m : messages) log_(m);
    if (journal_ != nullptr) journal_->opened(settings, {handle, messages});
    return handle;
}

// A peer takes precedence over a host device configured for the same port. A handle number is used
// up only when the open succeeds.
uint32_t SerialPorts::openLive(const std::string& settings)
{
    std::string why;
    const auto s = parseSerialSettings(settings, &why);
    const std::string what = "uart_Open(\"" + settings + "\"): ";
    if (!s) {
        log_(what + why);
        return 0;
    }
    const std::string name = "COM" + std::to_string(s->port);
    if (auto peer = peerOf(s->port)) {
        const uint32_t handle = nextHandle_++;
        ports_[handle] = Port{-1, *s, std::move(peer)};
        return handle;
    }
    // Tested here although openDevice() looks it up as well, because that one returns -1 without a
    // message when no device is configured, which replay and restore put up with.
    if (devices_.count(s->port) == 0) {
        log_(what + name + " has no device (give --com" + std::to_string(s->port) + " DEVICE)");
        return 0;
    }
    const int fd = openDevice(*s, what);
    if (fd < 0) return 0;
    const uint32_t handle = nextHandle_++;
    ports_[handle] = Port{fd, *s};
    return handle;
}

// Opens and configures the host device for a port; -1 on failure, with the descriptor closed
// again. `what` starts each message, so that an open and a restore can be told apart in the log.
int SerialPorts::openDevice(const SerialSettings& s, const std::string& what)
{
    const auto device = devices_.find(s.port);
    if (device == devices_.end()) return -1;
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
    // the open from waiting for a carrier, and lets the loops that drain stale input end when
    // nothing is left.
    const int fd = ::open(device->second.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const std::string name = "COM" + std::to_string(s.port);
    if (fd < 0) {
        // Saved at once, since building the message may call functions that change errno.
        const int error = errno;
        log_(what + "cannot open " + device->second + " for " + name + ": " + std::strerror(error));
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        const int error = errno;
        log_(what + device->second + " is not a serial device: " + std::strerror(error));
        ::close(fd);
        return -1;
    }
    // Raw mode: no echo, no line editing and no translation of line ends, so binary bytes pass
    // unchanged in both directions.
    cfmakeraw(&t);
    cfsetispeed(&t, speedOf(s.baud));
    cfsetospeed(&t, speedOf(s.baud));
    // Size, parity, stop bits and hardware flow control are cleared first, because the lines below
    // only set bits: a flag left by an earlier user of the device would otherwise survive.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // Data bits 5 to 8 map to indexes 0 to 3, so 8 picks CS8. CLOCAL ignores the modem control
    // lines, and CREAD turns the receiver on.
    t.c_cflag |= sizes[s.dataBits - 5] | CLOCAL | CREAD;
    if (s.parity != 'N') t.c_cflag |= PARENB;
    if (s.parity == 'O') t.c_cflag |= PARODD;
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    // With both at 0 a read returns at once with whatever is there; the waiting is left to
    // waitReadable(), which knows the timeouts.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        const int error = errno;
        log_(what + "cannot set up " + device->second + ": " + std::strerror(error));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns 1 when the handle was open and 0 when it is unknown, which includes closing the same
// handle twice.
uint32_t SerialPorts::close(uint32_t handle)
{
    auto it = ports_.find(handle);
    if (it == ports_.end()) return 0;
    if (it->second.fd >= 0) ::close(it->second.fd);
    ports_.erase(it);
    return 1;
}

// Time the bytes take on the line, at ten bit times a byte whatever the framing: 8 bytes at 9600
// baud are 80 bits, 8,333,333 ns.
uint64_t SerialPorts::lineNs(const Port& port, size_t bytes) const
{
    return uint64_t(bytes) * 10u * 1'000'000'000u / port.settings.baud;
}

void SerialPorts::trace(const Port& port, SerialFrame::Direction direction, const std::vector<uint8_t>& bytes,
                        const std::string& note, uint64_t afterNs)
{
    if (trace_ == nullptr && !keepFrames_ && capture_ == nullptr) return;
    // The exchange's line time is charged when it returns: a frame is
    // stamped `afterNs` past the time the exchange began.
    SerialFrame frame{(clock_ ? clock_() : 0) + afterNs, port.settings.port, direction, bytes, note};
    if (capture_ != nullptr) capture_->push_back(frame);
    if (trace_ != nullptr) {
        *trace_ << traceLine(frame) << "\n";
        // Flushed line by line, so that the trace can be followed while the run goes on.
        trace_->flush();
    }
    // Moves the frame away, so this has to stay after the other two uses of it.
    if (keepFrames_) frames_.push_back(std::move(frame));
}

// After an exchange that gave up, a late reply may still be on its way. Virtual time can run ahead
// of wall time, so this waits until as much wall time has passed since the send as virtual time
// has, and discards what arrives. If 300 ms of virtual time but 40 ms of wall time have passed, it
// waits up to 260 ms more. Without it the late reply could be taken for the answer to the next
// request.
void SerialPorts::settle(Port& port)
{
    if (!port.unsettled) return;
    port.unsettled = false;
    const uint64_t virtualNow = clock_ ? clock_() : 0;
    // Clamped to 0 if the clock reads earlier than at the send; the unsigned difference would wrap
    // to a huge wait.
    const uint64_t elapsed = virtualNow > port.sentVirtualNs ? virtualNow - port.sentVirtualNs : 0;
    const int64_t due = port.sentWallNs + static_cast<int64_t>(elapsed);
    uint8_t junk[256];
    for (int64_t left = due - wallNs(); left > 0; left = due - wallNs()) {
        // Up to the time, or until the peer goes away.
        if (!waitReadable(port.fd, static_cast<uint64_t>(left))) break;
        const ssize_t n = ::read(port.fd, junk, sizeof junk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

// An unknown handle gets a default Exchange. When the journal has the answer, neither peer nor
// device sees the request; otherwise the exchange runs live and is recorded with its frames.
SerialPorts::Exchange SerialPorts::sendCommand(uint32_t handle, const std::vector<uint8_t>& request,
                                               uint32_t expected)
{
    auto it = ports_.find(handle);
    if (it == ports_.end()) return {};
    Port& port = it->second;
    if (journal_ == nullptr) return exchangeLive(port, request, expected);
    if (std::optional<Journal::ExchangeAnswer> a = journal_->exchangeAnswer(port.settings.port, request, expected)) {
        // Recorded frames already carry their times, so they are written out directly; trace()
        // would stamp them with the present clock.
        for (const SerialFrame& f : a->frames) {
            if (trace_ != nullptr) *trace_ << traceLine(f) << "\n";
            if (keepFrames_) frames_.push_back(f);
        }
        if (trace_ != nullptr) trace_->flush();
        return a->exchange;
    }
    Journal::ExchangeAnswer a;
    // From here trace() also copies its frames into the answer to be recorded. The pointer refers
    // to a local, so it has to be cleared before this function returns.
    capture_ = &a.frames;
    a.exchange = exchangeLive(port, request, expected);
    capture_ = nullptr;
    journal_->exchanged(port.settings.port, request, expected, a);
    return a.exchange;
}

// Talks to the device in wall time and adds up virtual time by calculation. At 9600 baud, 8 bytes
// sent and 5 received cost 8,333,333 + 5,208,333 = 13,541,666 ns; how long the device took to
// begin its reply is not in a success's sum. On a timeout `ok` is false and `reply` holds the
// bytes that did come.
SerialPorts::Exchange SerialPorts::exchangeLive(Port& port, const std::vector<uint8_t>& request, uint32_t expected)
{
    Exchange x;
    if (port.peer) return exchangeWithPeer(port, request, expected);
    if (port.fd < 0) {
        // Open without its device (see loadState): nobody answers.
        trace(port, SerialFrame::Direction::Sent, request, "", 0);
        x.virtualNs = lineNs(port, request.size()) + (expected > 0 ? responseNs_ : 0);
        x.ok = expected == 0;
        if (expected > 0)
            trace(port, SerialFrame::Direction::Received, {},
                  "no device, response timeout, 0 of " + std::to_string(expected) + " bytes",
                  x.virtualNs);
        return x;
    }
    // Before the flush below: settle() gives late bytes the time to arrive, and the flush then
    // drops what has arrived.
    settle(port);

    // Stale input: whatever a device sent since the last exchange.
    tcflush(port.fd, TCIFLUSH);
    uint8_t junk[256];
    while (::read(port.fd, junk, sizeof junk) > 0) {
    }

    trace(port, SerialFrame::Direction::Sent, request, "", 0);
    // Marked now and cleared on success: every way out below but one gives up.
    port.unsettled = true;
    port.sentWallNs = wallNs();
    port.sentVirtualNs = clock_ ? clock_() : 0;
    size_t sent = 0;
    while (sent < request.size()) {
        // The descriptor does not block, so a write may take part of the request or none. `sent`
        // keeps the position, and a full output buffer is waited on for up to 100 ms before the
        // next try.
        const ssize_t n = ::write(port.fd, request.data() + sent, request.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{port.fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            // Charges the line time of the bytes the device accepted, not of the whole request.
            x.virtualNs = lineNs(port, sent);
            trace(port, SerialFrame::Direction::Failed, {}, std::string("write failed: ") + std::strerror(errno), x.virtualNs);
            return x;
        }
    }
    x.virtualNs = lineNs(port, request.size());

    // With `expected` 0 the loop is skipped, and the exchange succeeds as soon as the request is
    // written.
    while (x.reply.size() < expected) {
        // The first byte has the response timeout; after that each wait has the byte timeout,
        // started afresh whenever bytes have come in.
        const uint64_t timeout = x.reply.empty() ? responseNs_ : byteNs_;
        if (!waitReadable(port.fd, timeout)) {
            // A reply that stops after 3 of 5 bytes costs the request's line time, 3 bytes of line
            // time and one byte timeout.
            x.virtualNs += timeout + lineNs(port, x.reply.size());
            trace(port, SerialFrame::Direction::Received, x.reply,
                  (x.reply.empty() ? "response timeout" : "byte timeout") + std::string(", ") +
                      std::to_string(x.reply.size()) + " of " + std::to_string(expected) + " bytes",
                  x.virtualNs);
            return x;
        }
        uint8_t buffer[256];
        // Never reads past the expected length. Surplus bytes stay in the device's input until the
        // next exchange discards them.
        const size_t want = std::min<size_t>(sizeof buffer, expected - x.reply.size());
        const ssize_t n = ::read(port.fd, buffer, want);
        if (n > 0) {
            x.reply.insert(x.reply.end(), buffer, buffer + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The peer went away (a pseudo-terminal whose other side closed).
            x.virtualNs += timeout + lineNs(port, x.reply.size());
            trace(port, SerialFrame::Direction::Received, x.reply, "device closed", x.virtualNs);
            return x;
        }
    }
    x.virtualNs += lineNs(port, x.reply.size());
    x.ok = true;
    // The whole reply is in, so the next exchange need not wait for a late one.
    port.unsettled = false;
    trace(port, SerialFrame::Direction::Received, x.reply, "", x.virtualNs);
    return x;
}

std::shared_ptr<SerialPeer> SerialPorts::peerOf(unsigned port) const
{
    const auto it = peers_.find(port);
    return it == peers_.end() ? nullptr : it->second;
}

// The counterpart of exchangeLive() for a peer: nothing waits in wall time, and the peer itself
// says how long it took. It is handed the request with the virtual time at which the last byte has
// left the line.
SerialPorts::Exchange SerialPorts::exchangeWithPeer(Port& port, const std::vector<uint8_t>& request,
                                                    uint32_t expected)
{
    Exchange x;
    trace(port, SerialFrame::Direction::Sent, request, "", 0);
    x.virtualNs = lineNs(port, request.size());
    const std::optional<SerialPeer::Reply> reply =
        port.peer->exchange(request, (clock_ ? clock_() : 0) + x.virtualNs);
    // The peer has seen the request by now; any reply it made is dropped and not traced.
    if (expected == 0) {
        x.ok = true;
        return x;
    }
    // Stamps its frame with `x.virtualNs`, so the timeout has to be added before this is called.
    const auto gaveUp = [&](const std::string& why) {
        trace(port, SerialFrame::Direction::Received, x.reply,
              why + ", " + std::to_string(x.reply.size()) + " of " + std::to_string(expected) + " bytes", x.virtualNs);
        return x;
    };
    // As with a device: the first byte within the response timeout, each
    // next one within the byte timeout (one comes every byte's line time).
    if (!reply || reply->bytes.empty() || reply->afterNs > responseNs_) {
        x.virtualNs += responseNs_;
        return gaveUp("response timeout");
    }
    // Bytes beyond `expected` are cut off and cost no line time.
    const size_t taken = std::min<size_t>(reply->bytes.size(), expected);
    x.reply.assign(reply->bytes.begin(), reply->bytes.begin() + static_cast<ptrdiff_t>(taken));
    x.virtualNs += reply->afterNs + lineNs(port, taken);
    if (taken < expected) {
        x.virtualNs += byteNs_;
        return gaveUp("byte timeout");
    }
    x.ok = true;
    trace(port, SerialFrame::Direction::Received, x.reply, "", x.virtualNs);
    return x;
}

// loadState() reads these fields in the same order, and its entry size of 21 has to follow any
// change here. Descriptors, peers and the mark of an unfinished exchange are not saved.
void SerialPorts::saveState(StateWriter& out) const
{
    out.u32(nextHandle_);
    out.u32(static_cast<uint32_t>(ports_.size()));
    for (const auto& [handle, port] : ports_) {
        out.u32(handle);
        out.u32(port.settings.port);
        out.u32(port.settings.baud);
        out.u8(static_cast<uint8_t>(port.settings.parity));
        out.u32(port.settings.dataBits);
        out.u32(port.settings.stopBits);
    }
}

namespace {

bool sameSettings(const SerialSettings& a, const SerialSettings& b)
{
    return a.port == b.port && a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
           a.stopBits == b.stopBits;
}

}  // namespace

// Works in two steps: the state is read and checked here without touching the open ports, and the
// function returned makes the change when it is called. That function holds `this`, so it must not
// outlive the object.
std::function<void()> SerialPorts::loadState(StateReader& in)
{
    const uint32_t nextHandle = in.u32();
    std::map<uint32_t, SerialSettings> saved;
    // The bytes of one entry as saveState() writes it: five 32-bit values and one byte, 5 * 4 + 1
    // = 21.
    for (size_t n = in.count(21); n > 0; --n) {
        const uint32_t handle = in.u32();
        SerialSettings s;
        s.port = in.u32();
        s.baud = in.u32();
        s.parity = static_cast<char>(in.u8());
        s.dataBits = in.u32();
        s.stopBits = in.u32();
        // What uart_Open would have taken, so that the port can be opened
        // again; as the port open under that handle now was, it can (a
        // restore of the same state again and again parses no text).
        const auto open = ports_.find(handle);
        const bool asOpen = open != ports_.end() && sameSettings(open->second.settings, s);
        const auto text = [&s] {
            return "COM" + std::to_string(s.port) + "," + std::to_string(s.baud) + "," + std::string(1, s.parity) +
                   "," + std::to_string(s.dataBits) + "," + std::to_string(s.stopBits);
        };
        std::string why;
        // A handle at or above `nextHandle` could be given out a second time by a later open. The
        // text goes through the parser so that a restored port obeys the same ranges as an opened
        // one.
        if (handle == 0 || handle >= nextHandle || (!asOpen && !parseSerialSettings(text(), &why)))
            in.fail("port " + std::to_string(handle) + " open as " + text());
        saved[handle] = s;
    }
    return [this, nextHandle, saved] {
        // Ports that match the saved state in handle and settings keep their descriptor. The
        // others are closed before any port is opened, so a device that moves to another handle is
        // released first.
        for (auto it = ports_.begin(); it != ports_.end();) {
            const auto keep = saved.find(it->first);
            if (keep != saved.end() && sameSettings(keep->second, it->second.settings)) {
                ++it;
                continue;
            }
            if (it->second.fd >= 0) ::close(it->second.fd);
            it = ports_.erase(it);
        }
        for (const auto& [handle, s] : saved) {
            if (ports_.count(handle) != 0) continue;
            const std::string name = "COM" + std::to_string(s.port);
            if (auto peer = peerOf(s.port)) {
                ports_[handle] = Port{-1, s, std::move(peer)};
                continue;
            }
            const int fd = openDevice(s, "restore: " + name + ": ");
            // A replay's answers come from its record.
            if (fd < 0 && devices_.count(s.port) == 0 && journal_ != nullptr) {
                ports_[handle] = Port{fd, s};
                continue;
            }
            if (fd < 0) log_("restore: " + name + " is open without a device: nobody answers on it");
            ports_[handle] = Port{fd, s};
        }
        // Covers the ports that were kept as well as those just opened.
        for (auto& [handle, port] : ports_) {
            if (port.fd < 0) continue;
            // The peer is outside the snapshot: what it sent or was sent is not the restored run's.
            tcflush(port.fd, TCIOFLUSH);
            uint8_t junk[256];
            while (::read(port.fd, junk, sizeof junk) > 0) {
            }
            // The send times belong to the run that was left, and the virtual clock may now read
            // something else, so settle() must not compare against them.
            port.unsettled = false;
            log_("restore: COM" + std::to_string(port.settings.port) + " is on the host device " +
                 devices_.at(port.settings.port) + ", outside the snapshot: bytes in flight to or from it are dropped");
        }
        // Set even when lower than the present value, so that opens after the restore number their
        // handles on from the saved state.
        nextHandle_ = nextHandle;
    };
}

}  // namespace sim
