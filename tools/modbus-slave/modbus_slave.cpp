// modbus-slave: a Modbus RTU slave on libmodbus that serves input registers
// 0..6 with the local date and time (or fixed values), on a pseudo-terminal
// it creates or on a serial device, with faults injected on request: for
// given requests, for every request, or at random at a given rate.

#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

namespace {

// The size of each value set, of the register map and of the block readReply() serves.
// clockValues() and the texts about --values spell out seven, so a change here must reach them as
// well.
constexpr int kRegisters = 7;
using Registers = std::array<uint16_t, kRegisters>;

enum class Fault { None, NoReply, BadCrc, WrongSlave, Exception, Slow, Short, Long };

struct FaultName {
    const char* name;
    Fault fault;
};
// The order matters: the random draw picks an entry by index, so reordering or adding entries
// changes the faults a seed gives. Counts::byKind and the summary follow the same order.
// Fault::None has no entry, so it can neither be drawn nor named on the command line.
constexpr FaultName kFaultNames[] = {
    {"no-reply", Fault::NoReply}, {"bad-crc", Fault::BadCrc},     {"wrong-slave", Fault::WrongSlave},
    {"exception", Fault::Exception}, {"slow", Fault::Slow},       {"short", Fault::Short},
    {"long", Fault::Long},
};
constexpr size_t kFaultKinds = std::size(kFaultNames);

// A fault for one request (1-based) or, with request 0, for every request.
struct FaultRule {
    uint64_t request;
    Fault fault;
};

struct Options {
    std::string device;  // empty: create a pseudo-terminal
    std::string link;
    int baud = 19200;
    int slave = 1;
    std::vector<Registers> values;  // request n gets set n (from 1), the last one from then on
    std::vector<FaultRule> faults;
    int slowMs = 2000;
    double faultRate = 0;  // share of the other requests faulted at random
    unsigned seed = 1;
    unsigned requests = 0;  // 0: serve until stopped
    bool verbose = false;
};

// `requests` counts the requests handed to serve(), faulted or not. `replies` counts only what
// modbus_reply() sent, so a slow reply is in both `faults` and `replies`, while exceptions and
// hand-built frames are only in `faults`. `bad` counts failed receives, which are in none of the
// others.
struct Counts {
    uint64_t requests = 0, replies = 0, faults = 0, bad = 0;
    std::array<uint64_t, kFaultKinds> byKind{};
};

// SplitMix64: the same faults for the same seed on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    uint64_t state_;
};

[[noreturn]] void exitWith(int status, const std::string& message)
{
    std::fprintf(stderr, "modbus-slave: %s\n", message.c_str());
    std::exit(status);
}
// The line could not be served.
[[noreturn]] void fail(const std::string& message) { exitWith(program::kFailed, message); }
// An option or a device named on the command line cannot be used.
[[noreturn]] void badInput(const std::string& message) { exitWith(program::kBadInput, message); }

// Reads errno at the moment of the call, so it has to come right after the call that failed.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Only plain digits pass, because std::stoul by itself would also take leading spaces and a sign
// and would wrap "-1" to a huge value. The limit of 12 digits keeps the text within a 64-bit
// unsigned long, so stoul does not throw there; leading zeros count towards it.
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > max) return std::nullopt;
    return value;
}

Registers parseValues(const std::string& text)
{
    Registers values{};
    size_t start = 0;
    for (int i = 0; i < kRegisters; ++i) {
        const size_t comma = text.find(',', start);
        const bool last = i == kRegisters - 1;
        // A comma must follow every item but the last. "1,2,3" stops at the third item, which has
        // no comma although more are due, and an eighth value stops at the seventh, which still
        // has one.
        if ((comma == std::string::npos) != last)
            badInput("--values needs exactly seven comma-separated values, got '" + text + "'");
        const std::string item = text.substr(start, last ? std::string::npos : comma - start);
        const auto value = parseNumber(item, 0xFFFF);
        if (!value) badInput("--values: '" + item + "' is not a register value (0..65535)");
        values[static_cast<size_t>(i)] = static_cast<uint16_t>(*value);
        // After the last item comma is npos and this wraps to 0, which is harmless because the
        // loop ends there.
        start = comma + 1;
    }
    return values;
}

// "slow" gives {0, Slow}, a rule for every request, and "3:slow" gives {3, Slow}. "0:slow" is
// refused, since 0 is the internal mark for every request and not a number a request can have.
FaultRule parseFault(const std::string& text)
{
    FaultRule rule{0, Fault::None};
    std::string kind = text;
    if (const size_t colon = text.find(':'); colon != std::string::npos) {
        const auto request = parseNumber(text.substr(0, colon), 1'000'000'000);
        if (!request || *request == 0) badInput("--fault: '" + text.substr(0, colon) + "' is not a request number (1..)");
        rule.request = *request;
        kind = text.substr(colon + 1);
    }
    for (const FaultName& f : kFaultNames)
        if (kind == f.name) rule.fault = f.fault;
    if (rule.fault == Fault::None)
        badInput("--fault: unknown fault '" + kind + "' (no-reply, bad-crc, wrong-slave, exception, slow, short, long)");
    return rule;
}

// A rule for the request wins; without one, the random draw decides. The
// draw is made for every request, so the faults of a seed do not depend on
// the rules.
Fault faultFor(const Options& options, uint64_t request, Random& random)
{
    const bool drawn = random.unit() < options.faultRate;
    const Fault kind = kFaultNames[random.next() % kFaultKinds].fault;
    Fault ruled = Fault::None;
    // A rule for this very request replaces whatever was found before, so the last such rule wins.
    // A rule for every request only fills a gap, so the first of those wins. With slow, 3:short
    // and 3:long, request 3 is long and request 4 is slow.
    for (const FaultRule& rule : options.faults)
        if (rule.request == request || (rule.request == 0 && ruled == Fault::None)) ruled = rule.fault;
    if (ruled != Fault::None) return ruled;
    return drawn ? kind : Fault::None;
}

// The position in kFaultNames, used as the index into Counts::byKind. serve() asks only for real
// faults, each of which has an entry, so the final 0 is just a formal result.
size_t faultIndex(Fault fault)
{
    for (size_t i = 0; i < kFaultKinds; ++i)
        if (kFaultNames[i].fault == fault) return i;
    return 0;
}

const char* faultName(Fault fault)
{
    for (const FaultName& f : kFaultNames)
        if (f.fault == fault) return f.name;
    return "none";
}

// The order is the register order that clients see. struct tm counts years from 1900 and months
// from 0, hence the two offsets; the weekday stays as it is, with 0 for Sunday.
Registers clockValues()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
            static_cast<uint16_t>(local.tm_mday),        static_cast<uint16_t>(local.tm_wday),
            static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
            static_cast<uint16_t>(local.tm_sec)};
}

// The Modbus CRC, needed here because the faulty frames are written straight to the line and do
// not pass through libmodbus, which would add its own.
uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Covers all bytes present, so the frame must be complete and must not carry an older CRC. The low
// byte goes first, as RTU requires.
void appendCrc(std::vector<uint8_t>& frame)
{
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// The bytes 1 and 4 give "01 04". The buffer holds a space, two digits and the terminator.
std::string hex(const uint8_t* data, size_t length)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
        text += byte;
    }
    return text;
}

// One write() may take only part of the frame, so it goes on from `done`. When the descriptor is
// non-blocking and full, it waits up to 100 ms for room and tries again, with no limit on the
// number of tries. Any other error ends it with false, possibly after part of the frame was sent.
bool writeAll(int fd, const std::vector<uint8_t>& frame)
{
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The pseudo-terminal: libmodbus talks on the master side; the slave side
// stays open here so the master never sees a hang-up between clients.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

// The slave side can be opened only after grantpt() and unlockpt(). O_NOCTTY keeps the new
// terminal from becoming the controlling terminal of this process. Any failure to create, name or
// open the pair ends the program, so the returned descriptors are open.
Pty openPty(int baud)
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        fail(errnoText("cannot create a pseudo-terminal"));
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) fail(errnoText("cannot name the pseudo-terminal"));
    pty.path = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) fail(errnoText("cannot open " + pty.path));
    termios tio{};
    tcgetattr(pty.slave, &tio);
    // In the default mode the terminal would echo requests back to the master and treat bytes such
    // as 0x03 or 0x0D as control characters, which would break binary frames.
    cfmakeraw(&tio);
    cfsetspeed(&tio, baud == 9600 ? B9600 : baud == 38400 ? B38400 : baud == 57600 ? B57600 : B19200);
    tcsetattr(pty.slave, TCSANOW, &tio);
    return pty;
}

// Owns the line, the libmodbus context and the register map. open() must come before run(), which
// uses the context and the map without a check. The options are held by reference and the signal
// descriptor is borrowed, so both must outlive the object.
class Slave {
public:
    Slave(const Options& options, int signalFd) : options_(options), signalFd_(signalFd), random_(options.seed) {}
    ~Slave()
    {
        if (mapping_) modbus_mapping_free(mapping_);
        if (ctx_) {
            // A pseudo-terminal was never opened through modbus_connect(), so its two descriptors
            // are closed directly; modbus_close() is for the device that modbus_connect() opened.
            // The context is freed last in both cases.
            if (pty_.master >= 0) {
                close(pty_.master);
                close(pty_.slave);
            } else {
                modbus_close(ctx_);
            }
            modbus_free(ctx_);
        }
        if (!options_.link.empty()) unlink(options_.link.c_str());
    }

    std::string open()
    {
        std::string path = options_.device;
        if (path.empty()) {
            pty_ = openPty(options_.baud);
            path = pty_.path;
        }
        ctx_ = modbus_new_rtu(path.c_str(), options_.baud, 'N', 8, 1);
        if (!ctx_) fail(errnoText("cannot set up RTU on " + path));
        modbus_set_slave(ctx_, options_.slave);
        // After a malformed frame libmodbus pauses and discards what is pending, so that the rest
        // of that frame is not taken for the start of the next request.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_PROTOCOL);
        if (pty_.master >= 0) {
            // libmodbus gets the master side, which is already open. Connecting by path would open
            // the slave side, which is the end meant for the client.
            modbus_set_socket(ctx_, pty_.master);
        } else if (modbus_connect(ctx_) != 0) {
            badInput("--device: cannot open " + path + ": " + modbus_strerror(errno));
        }
        // Only input registers exist; the tables for coils, discrete inputs and holding registers
        // are empty, so libmodbus answers reads of them with an exception.
        mapping_ = modbus_mapping_new(0, 0, 0, kRegisters);
        if (!mapping_) fail("cannot allocate the register map");
        if (!options_.link.empty()) {
            struct stat st{};
            // lstat() looks at the link itself and not at its target, so a stale link whose
            // terminal is gone is still found and replaced. Anything that is not a symbolic link
            // is left alone, and symlink() then fails because the name is taken.
            if (lstat(options_.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(options_.link.c_str());
            if (symlink(path.c_str(), options_.link.c_str()) != 0)
                badInput(errnoText("--link: cannot link " + options_.link));
        }
        return path;
    }

    // Serves requests until a stop signal or the requested number of requests.
    Counts run()
    {
        const int fd = modbus_get_socket(ctx_);
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (options_.requests == 0 || counts_.requests < options_.requests) {
            // The stop signals are blocked and arrive through signalFd_, so one poll() waits for
            // both the line and a stop without a timeout.
            pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                fail(errnoText("poll"));
            }
            // Checked before the line, so a stop wins over a request that is already waiting.
            if (fds[1].revents) break;
            // Input is read even when a hang-up is reported with it; only a hang-up or an error
            // without input ends the program.
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLHUP | POLLERR)) fail("the serial line was closed");
                continue;
            }
            const int length = modbus_receive(ctx_, query);
            if (length < 0) {
                // A frame that could not be received gets no request number, so noise on the line
                // does not shift the rules of --fault or the sets of --values.
                ++counts_.bad;
                if (options_.verbose) std::fprintf(stderr, "modbus-slave: bad request: %s\n", modbus_strerror(errno));
                continue;
            }
            if (length == 0) continue;  // for another slave
            if (!serve(query, length)) break;
        }
        return counts_;
    }

private:
    // Returns false only when a stop signal ends the delay of a slow reply; run() then leaves its
    // loop. In the switch, `return true` means the request is finished, while `break` goes on to
    // the normal reply at the end.
    bool serve(const uint8_t* query, int length)
    {
        const uint64_t number = ++counts_.requests;
        const Fault fault = faultFor(options_, number, random_);
        // With two sets, request 1 takes index 0, request 2 takes index 1, and request 3 is capped
        // to index 1 as well.
        const Registers values = options_.values.empty() ? clockValues()
                                                         : options_.values[std::min<uint64_t>(number, options_.values.size()) - 1];
        // The map is refilled for each request from the same snapshot that the log and the
        // hand-built frames use, so all three agree even if the clock moves on meanwhile.
        std::copy(values.begin(), values.end(), mapping_->tab_input_registers);
        if (options_.verbose) {
            std::fprintf(stderr, "modbus-slave: request %llu: %s", static_cast<unsigned long long>(number),
                         hex(query, static_cast<size_t>(length)).c_str());
            if (fault == Fault::None) {
                std::fprintf(stderr, " -> values");
                for (uint16_t v : values) std::fprintf(stderr, " %u", v);
                std::fprintf(stderr, "\n");
            } else {
                std::fprintf(stderr, " -> fault %s\n", faultName(fault));
            }
        }
        // Counted before the switch, so a frame fault on a request that is not a register read
        // counts too, although that request gets the normal reply.
        if (fault != Fault::None) {
            ++counts_.faults;
            ++counts_.byKind[faultIndex(fault)];
        }
        switch (fault) {
        case Fault::NoReply:
            return true;
        case Fault::Exception:
            modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
            return true;
        case Fault::BadCrc:
        case Fault::WrongSlave:
        case Fault::Short:
        case Fault::Long: {
            // Short and long: a well-formed reply (byte count and CRC
            // agree) with one register fewer or more than asked.
            const int more = fault == Fault::Short ? -1 : fault == Fault::Long ? 1 : 0;
            std::vector<uint8_t> frame = readReply(query, values, more);
            if (frame.empty()) break;  // not a register read: reply normally
            if (fault == Fault::WrongSlave) {
                // The old CRC is cut off and a new one added, so the address is the only thing
                // wrong and the client has to notice it by itself. The modulo keeps the address
                // within 1..247 and always different from the own one: 1 becomes 2 and 247 becomes
                // 1.
                frame.resize(frame.size() - 2);
                frame[0] = static_cast<uint8_t>(options_.slave % 247 + 1);
                appendCrc(frame);
            } else if (fault == Fault::BadCrc) {
                // Inverts the high byte of the CRC, so it cannot match, while the address, the
                // byte count and the data stay correct.
                frame.back() ^= 0xFF;
            }
            writeAll(modbus_get_socket(ctx_), frame);
            return true;
        }
        case Fault::Slow: {
            pollfd stop{signalFd_, POLLIN, 0};
            // Waits on the signal descriptor instead of sleeping, so a stop ends even a long delay
            // at once. When the time runs out, poll() gives 0 and the normal reply follows.
            if (poll(&stop, 1, options_.slowMs) > 0) return false;
            break;
        }
        case Fault::None:
            break;
        }
        if (modbus_reply(ctx_, query, length, mapping_) >= 0) ++counts_.replies;
        return true;
    }

    // The correct reply to a read of input or holding registers within the
    // served block, with `more` registers more (or fewer) than asked (those
    // past the block read 0), or nothing for any other request and for a
    // reply that would be left with no register.
    std::vector<uint8_t> readReply(const uint8_t* query, const Registers& values, int more = 0) const
    {
        const uint8_t function = query[1];
        // Both fields come high byte first: 01 04 00 02 00 03 asks for registers 2, 3 and 4. With
        // `more` = 1 the reply carries registers 2 to 5 and a byte count of 8.
        const unsigned start = static_cast<unsigned>(query[2] << 8 | query[3]);
        const unsigned count = static_cast<unsigned>(query[4] << 8 | query[5]);
        if ((function != 3 && function != 4) || count == 0 || start + count > kRegisters) return {};
        const int sent = static_cast<int>(count) + more;
        // A short reply to a request for one register would have none left, so it gives no frame.
        // 125 registers are the most that one Modbus read may return.
        if (sent <= 0 || sent > 125) return {};
        std::vector<uint8_t> frame = {query[0], function, static_cast<uint8_t>(2 * sent)};
        for (unsigned i = start; i < start + static_cast<unsigned>(sent); ++i) {
            // Asking for all seven with one more gives an eighth register past the block, which
            // has no value of its own.
            const uint16_t value = i < kRegisters ? values[i] : 0;
            frame.push_back(static_cast<uint8_t>(value >> 8));
            frame.push_back(static_cast<uint8_t>(value & 0xFF));
        }
        appendCrc(frame);
        return frame;
    }

    const Options& options_;
    const int signalFd_;
    Pty pty_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    Counts counts_;
    // One generator for the whole run, advanced by exactly two draws per request, so the fault
    // drawn for request n depends only on the seed, n and the rate.
    Random random_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // The raw texts are collected here and converted only after the command line has been parsed,
    // so that badInput() reports a malformed one with its own message.
    std::vector<std::string> values;
    std::vector<std::string> faults;
    CLI::App app{
        "Modbus RTU slave: serves input registers 0..6 with the local date and time (year, month, day, "
        "day of the week with 0 = Sunday, hour, minute, second). Creates a pseudo-terminal and prints its "
        "path as the first line of standard output, unless --device names a serial device. Stops on "
        "SIGINT or SIGTERM and prints a summary.",
        "modbus-slave"};
    app.add_option("--device", options.device, "serve on this serial device instead of a new pseudo-terminal");
    app.add_option("--link", options.link, "also make this symbolic link to the line (removed at the end)");
    app.add_option("--baud", options.baud, "baud rate, 8 data bits, no parity, 1 stop bit")
        ->check(CLI::IsMember({9600, 19200, 38400, 57600}))
        ->capture_default_str();
    app.add_option("--slave", options.slave, "slave address")->check(CLI::Range(1, 247))->capture_default_str();
    app.add_option("--values", values,
                   "serve these seven fixed values (V0,...,V6, each 0..65535); repeated, the nth set answers "
                   "request n and the last set every request after it");
    app.add_option("--fault", faults,
                   "inject a fault: KIND for every request or N:KIND for request N (from 1); KIND is no-reply, "
                   "bad-crc, wrong-slave, exception, slow, short (one register fewer than asked) or long "
                   "(one more); repeatable");
    app.add_option("--fault-rate", options.faultRate,
                   "fault this share (0..1) of the requests that no --fault names, at random, each with a "
                   "kind drawn evenly from all of them")
        ->check(program::between(0, 1))
        ->capture_default_str();
    app.add_option("--seed", options.seed, "seed of the random faults: the same seed, the same faults")
        ->capture_default_str();
    app.add_option("--slow-ms", options.slowMs, "delay of a slow reply in milliseconds")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--requests", options.requests, "stop after serving this many requests (0: no limit)")
        ->capture_default_str();
    app.add_flag("-v,--verbose", options.verbose, "log every request and what it got on standard error");
    program::prepare(app, "the serial line cannot be served");
    program::refuseEmptyText(app);
    if (const auto exit = program::parse(app, argc, argv)) return *exit;
    for (const std::string& v : values) options.values.push_back(parseValues(v));
    for (const std::string& f : faults) options.faults.push_back(parseFault(f));

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to happen before the line is opened: a signal that arrives later then waits in signalFd,
    // where the default action would end the process before the destructor of Slave could remove
    // the link. signalfd() also needs the signals blocked to receive them.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) fail(errnoText("signalfd"));

    Counts counts;
    {
        // The inner scope destroys the Slave before the summary is printed, so the line is closed
        // and the link is gone by then. It also ends before signalFd is closed, which the object
        // still uses.
        Slave slave(options, signalFd);
        std::printf("%s\n", slave.open().c_str());
        // On a pipe standard output is buffered in blocks, so without the flush a program that
        // waits for the path would not get it while run() is serving.
        std::fflush(stdout);
        counts = slave.run();
    }
    std::string kinds;
    // Gives a list such as "no-reply 0, bad-crc 2", with the kinds that never occurred included.
    for (size_t i = 0; i < kFaultKinds; ++i)
        kinds += std::string(i ? ", " : "") + kFaultNames[i].name + " " + std::to_string(counts.byKind[i]);
    std::fprintf(stderr,
                 "modbus-slave: %llu requests, %llu replies, %llu faults injected (%s), %llu bad requests\n",
                 static_cast<unsigned long long>(counts.requests), static_cast<unsigned long long>(counts.replies),
                 static_cast<unsigned long long>(counts.faults), kinds.c_str(),
                 static_cast<unsigned long long>(counts.bad));
    close(signalFd);
    return 0;
}
