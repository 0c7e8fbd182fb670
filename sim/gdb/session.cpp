/*
 * Runs one debugging session over the remote serial protocol: bytes from GDB go through the
 * framer, whole packets are turned into calls on the target, and the replies are appended to the
 * caller's `out`. The state decides what happens to a packet: a halted target has it handled at
 * once, while a running one has it queued until stopped() reports the stop and works through the
 * queue. Commands that set the target going return no reply, because the stop reply sent later is
 * their answer. Breakpoints and watchpoints are recorded here as well as set in the target, so
 * that detach() can take them out again.
 */
#include "gdb/session.h"

#include <array>

namespace gdb {

namespace {

constexpr std::string_view kMemoryError = "E01";
constexpr std::string_view kMalformed = "E02";
constexpr std::string_view kBusy = "E03";  // a packet beyond kMaxDeferred while the target runs
// The target would not take a breakpoint or watchpoint. On the wire this is the same text as
// kBusy, so a client cannot tell the two apart.
constexpr std::string_view kRefused = "E03";

// Splits "a,b" (or "a,b:rest" with `tail`) into hex numbers.
bool parsePair(std::string_view text, uint32_t& a, uint32_t& b, std::string_view* tail = nullptr)
{
    // "20000000,40" gives a = 0x20000000 and b = 0x40. On failure `a` and `b` keep their values,
    // but `tail` may already be set, so callers must look at the result first.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view second = text.substr(comma + 1);
    if (tail != nullptr) {
        const size_t colon = second.find(':');
        if (colon == std::string_view::npos) return false;
        *tail = second.substr(colon + 1);
        second = second.substr(0, colon);
    }
    const auto first = parseHexNumber(text.substr(0, comma));
    const auto last = parseHexNumber(second);
    if (!first || !last) return false;
    a = *first;
    b = *last;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Fixed width with leading zeros and the most significant digit first, unlike wordToHex: 5 in two
// digits is "05". Digits beyond the width are cut off.
std::string hexNumber(uint32_t value, int digits)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = digits - 1; i >= 0; --i) s.push_back(kDigits[(value >> (4 * i)) & 15]);
    return s;
}

}  // namespace

// A register without a regnum takes the number after the one before it, so r0 to xpsr are 0 to 16
// and msp to control 17 to 22. The order must agree with the indices given to readRegister() and
// writeRegister(), or GDB shows values under the wrong names.
const std::string& Session::targetXml()
{
    // The M-profile feature makes GDB unwind through exception frames; msp
    // and psp tell it which stack a frame is on.
    static const std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
        "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
        "<reg name=\"r1\" bitsize=\"32\"/>\n<reg name=\"r2\" bitsize=\"32\"/>\n"
        "<reg name=\"r3\" bitsize=\"32\"/>\n<reg name=\"r4\" bitsize=\"32\"/>\n"
        "<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n"
        "<reg name=\"r7\" bitsize=\"32\"/>\n<reg name=\"r8\" bitsize=\"32\"/>\n"
        "<reg name=\"r9\" bitsize=\"32\"/>\n<reg name=\"r10\" bitsize=\"32\"/>\n"
        "<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "<reg name=\"lr\" bitsize=\"32\"/>\n"
        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
        "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
        "</feature>\n"
        "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
        "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
        "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "<reg name=\"primask\" bitsize=\"32\"/>\n"
        "<reg name=\"basepri\" bitsize=\"32\"/>\n"
        "<reg name=\"faultmask\" bitsize=\"32\"/>\n"
        "<reg name=\"control\" bitsize=\"32\"/>\n"
        "</feature>\n"
        "</target>\n";
    return xml;
}

// Seeding lastStop_ lets '?' be answered before any stop has come in through stopped().
Session::Session(Target& target, const Stop& initial) : target_(target), lastStop_(initial) {}

void Session::answer(std::string_view payload, std::string& out)
{
    // Kept in its framed form, so that a '-' from GDB can be met by sending the same bytes again.
    lastReply_ = framePacket(payload);
    out += lastReply_;
}

void Session::receive(std::string_view bytes, std::string& out)
{
    using Kind = Framer::Event::Kind;
    for (char byte : bytes) {
        // Checked before each byte because a packet in the middle of the chunk can end the
        // session; what follows a "D" in the same read is dropped.
        if (state_ == State::Detached || state_ == State::Ended) return;
        Framer::Event e = framer_.feed(byte);
        switch (e.kind) {
        case Kind::None:
        case Kind::Ack: break;
        case Kind::Nak: out += lastReply_; break;
        case Kind::BadPacket: out += '-'; break;
        case Kind::Overlong:
            out += '+';
            answer(kMalformed, out);
            break;
        case Kind::Interrupt:
            // No reply here: the halt shows up as a stop, and stopped() answers the pending resume
            // with it. On a halted target the interrupt is ignored, since no stop reply is owed.
            if (state_ == State::Running) target_.halt();
            break;
        case Kind::Packet:
            out += '+';
            if (state_ == State::Running && deferred_.size() == kMaxDeferred) {
                // GDB itself sends nothing but ^C while the target runs:
                // beyond a few packets, a client gets an error at once
                // instead of its replies piling up until the stop.
                answer(kBusy, out);
            } else if (state_ == State::Running) {
                // Queued packets are acknowledged already, so GDB does not resend them; their
                // replies follow the stop reply, in order of arrival.
                deferred_.push_back(std::move(e.payload));
            } else if (auto reply = handle(e.payload)) {
                answer(*reply, out);
            }
            break;
        }
    }
}

void Session::stopped(const Stop& stop, std::string& out)
{
    // Recorded even when no reply is due, so that a later '?' describes the newest stop.
    lastStop_ = stop;
    // GDB expects a stop reply only after it has resumed the target; an unasked one would be taken
    // for the answer to some other packet.
    if (state_ != State::Running) return;
    // Console output has to come before the stop reply, because GDB accepts 'O' packets only while
    // it waits for the target to stop.
    if (stop.reason == Stop::Reason::Fault && !stop.message.empty()) out += framePacket("O" + toHex(stop.message + "\n"));
    answer(stopReply(stop), out);
    state_ = stop.reason == Stop::Reason::Exited ? State::Ended : State::Halted;
    // A queued "c" or "s" sets the state to Running again, which ends the loop; the packets behind
    // it wait for the next stop.
    while (state_ == State::Halted && !deferred_.empty()) {
        // Moved out before the pop, since handle() works on a view of the text and the pop
        // destroys the queue's element.
        const std::string payload = std::move(deferred_.front());
        deferred_.pop_front();
        if (auto reply = handle(payload)) answer(*reply, out);
    }
}

std::string Session::stopReply(const Stop& stop) const
{
    // Only the low byte of the exit code is sent: -1 becomes "Wff".
    if (stop.reason == Stop::Reason::Exited) return "W" + hexNumber(static_cast<uint32_t>(stop.exitCode) & 0xFF, 2);
    std::string s = "T" + hexNumber(static_cast<uint32_t>(stop.signal) & 0xFF, 2);
    // Sending pc and sp along spares GDB a register read at each stop. The number is in plain hex,
    // the value in target byte order: 0x08000100 goes out as "00010008".
    s += hexNumber(kPc, 2) + ":" + wordToHex(target_.readRegister(kPc)) + ";";
    s += hexNumber(kSp, 2) + ":" + wordToHex(target_.readRegister(kSp)) + ";";
    s += "thread:1;";
    switch (stop.reason) {
    case Stop::Reason::Breakpoint: {
        // Bit 0 is cleared to match the keys that point() stores. Only an address with nothing but
        // the hardware bit is reported as "hwbreak"; one set both ways, or not found, counts as
        // "swbreak".
        const auto it = breakpoints_.find(target_.readRegister(kPc) & ~1u);
        s += it != breakpoints_.end() && it->second == 2 ? "hwbreak:;" : "swbreak:;";
        break;
    }
    case Stop::Reason::Watchpoint: {
        const char* kind = stop.watch == Watch::Write ? "watch" : stop.watch == Watch::Read ? "rwatch" : "awatch";
        s += std::string(kind) + ":" + hexNumber(stop.address, 8) + ";";
        break;
    }
    default: break;
    }
    if (stop.historyBegins) s += "replaylog:begin;";
    return s;
}

// The result has three meanings: text is the reply, an empty string is the protocol's "not
// supported", and nullopt means that nothing is sent now, because a stop reply will follow or the
// session was killed.
std::optional<std::string> Session::handle(std::string_view p)
{
    if (p.empty()) return "";
    const char command = p[0];
    const std::string_view args = p.substr(1);
    switch (command) {
    case '?': return stopReply(lastStop_);
    case 'g': {
        if (!args.empty()) return std::string(kMalformed);
        std::string s;
        for (unsigned n = 0; n < kRegisterCount; ++n) s += wordToHex(target_.readRegister(n));
        return s;
    }
    case 'G': {
        const auto bytes = fromHex(args);
        // The whole packet is checked before the first register is written. A shorter one is
        // accepted and sets just the leading registers: 8 bytes change registers 0 and 1.
        if (!bytes || bytes->size() % 4 != 0 || bytes->size() > 4 * kRegisterCount) return std::string(kMalformed);
        for (unsigned n = 0; n < bytes->size() / 4; ++n) {
            uint32_t v = 0;
            // Bytes arrive least significant first: "78563412" becomes 0x12345678.
            for (unsigned i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>((*bytes)[4 * n + i])) << (8 * i);
            target_.writeRegister(n, v);
        }
        return "OK";
    }
    case 'p': {
        const auto n = parseHexNumber(args);
        if (!n || *n >= kRegisterCount) return std::string(kMalformed);
        return wordToHex(target_.readRegister(*n));
    }
    case 'P': {
        const size_t eq = args.find('=');
        if (eq == std::string_view::npos) return std::string(kMalformed);
        const auto n = parseHexNumber(args.substr(0, eq));
        const auto bytes = fromHex(args.substr(eq + 1));
        if (!n || *n >= kRegisterCount || !bytes || bytes->size() != 4) return std::string(kMalformed);
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>((*bytes)[i])) << (8 * i);
        target_.writeRegister(*n, v);
        return "OK";
    }
    case 'm': return readMemory(args);
    case 'M': return writeMemory(args, false);
    case 'X': return writeMemory(args, true);
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 'c':
    case 's': return resume(command, args);
    case 'C':
    case 'S': {
        // The signal is not delivered: the panel has no signals.
        const size_t semi = args.find(';');
        if (!parseHexNumber(args.substr(0, semi))) return std::string(kMalformed);
        // Lowercasing the command drops the signal: "C05;8000100" resumes like "c8000100".
        return resume(static_cast<char>(command - 'A' + 'a'),
                      semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1));
    }
    case 'b':
        // Backward step and continue, where the target keeps its past.
        if ((p != "bs" && p != "bc") || !target_.reverseSupported()) return "";
        // Set before the call, because stopped() sends no reply unless the state is Running; a
        // stop reported from inside the call would otherwise be lost.
        state_ = State::Running;
        if (p == "bs" ? target_.reverseStep() : target_.reverseContinue()) return std::nullopt;
        // The target could not go back, so no stop will come: the state returns to Halted and the
        // reply is made here, marked as the beginning of the history.
        state_ = State::Halted;
        {
            // Changed on a copy, so '?' still reports the real last stop. A breakpoint or
            // watchpoint reason becomes a plain step, or GDB would see the old hit as a new one; a
            // fault or an exit keeps its reason.
            Stop begins = lastStop_;
            if (begins.reason != Stop::Reason::Fault && begins.reason != Stop::Reason::Exited) {
                begins.reason = Stop::Reason::Step;
                begins.signal = kSigTrap;
            }
            begins.historyBegins = true;
            return stopReply(begins);
        }
    // The "OK" still goes out, since receive() looks at the state again only before the next byte.
    case 'D': detach(); return "OK";
    case 'k':
        target_.kill();
        state_ = State::Ended;
        return std::nullopt;
    case 'H': return "OK";
    case 'T': return "OK";
    case 'v':
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (startsWith(p, "vCont;")) return vCont(p.substr(6));
        // `load` into a flash region of the memory map.
        if (startsWith(p, "vFlashErase:")) {
            uint32_t address = 0;
            uint32_t length = 0;
            if (!parsePair(p.substr(12), address, length)) return std::string(kMalformed);
            return target_.eraseFlash(address, length) ? "OK" : std::string(kMemoryError);
        }
        if (startsWith(p, "vFlashWrite:")) {
            const std::string_view rest = p.substr(12);
            const size_t colon = rest.find(':');
            // Without a colon the whole rest is parsed as the address; the check below rejects
            // that case before the data is cut out.
            const auto address = parseHexNumber(rest.substr(0, colon));
            if (colon == std::string_view::npos || !address) return std::string(kMalformed);
            const std::string_view data = rest.substr(colon + 1);
            // Added in 64 bits so that the sum cannot wrap: one byte at 0xFFFFFFFF just fits, two
            // do not.
            if (uint64_t(*address) + data.size() > 0x100000000ull) return std::string(kMemoryError);
            const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
            return target_.writeMemory(*address, std::span<const uint8_t>(bytes, data.size())) ? "OK"
                                                                                               : std::string(kMemoryError);
        }
        // Erases and writes went to the target as they arrived, so nothing is left to commit.
        if (p == "vFlashDone") return "OK";
        if (startsWith(p, "vKill")) {
            target_.kill();
            state_ = State::Ended;
            return "OK";
        }
        return "";
    case 'q':
        // Reverse execution and the memory map are announced only when the target has them, in
        // step with the "bs"/"bc" and qXfer branches, which answer "not supported" otherwise.
        if (startsWith(p, "qSupported"))
            return "PacketSize=" + hexNumber(static_cast<uint32_t>(kMaxPacket), 4) +
                   ";qXfer:features:read+;swbreak+;hwbreak+;vContSupported+" +
                   (target_.reverseSupported() ? ";ReverseStep+;ReverseContinue+" : "") +
                   (target_.memoryMap().empty() ? "" : ";qXfer:memory-map:read+");
        if (startsWith(p, "qXfer:features:read:")) {
            std::string_view rest = p.substr(20);
            const size_t colon = rest.find(':');
            if (colon == std::string_view::npos) return std::string(kMalformed);
            if (rest.substr(0, colon) != "target.xml") return "E00";
            return document(targetXml(), rest.substr(colon + 1));
        }
        if (startsWith(p, "qXfer:memory-map:read::")) {
            const std::string map = target_.memoryMap();
            if (map.empty()) return "";
            return document(map, p.substr(23));
        }
        if (startsWith(p, "qRcmd,")) {
            const auto text = fromHex(p.substr(6));
            if (!text) return std::string(kMalformed);
            const std::optional<std::string> output = target_.monitor(*text);
            if (!output) return "";
            // An empty reply would mean an unknown command, so a monitor command that succeeds
            // without output answers "OK".
            return output->empty() ? "OK" : toHex(*output);
        }
        if (p == "qC") return "QC1";
        if (p == "qfThreadInfo") return "m1";
        if (p == "qsThreadInfo") return "l";
        // GDB detaches from an attached target on quit, and the panel runs on.
        if (startsWith(p, "qAttached")) return "1";
        return "";
    default: return "";
    }
}

std::string Session::document(const std::string& text, std::string_view range)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!parsePair(range, offset, length)) return std::string(kMalformed);
    if (offset >= text.size()) return "l";
    // One byte of the packet is left for the 'm' (more follows) or 'l' (last part). A text of 5000
    // bytes asked for in pieces of 0x1000 goes out as 4095 bytes with 'm', then from offset 0xfff
    // as 905 with 'l'.
    const size_t n = std::min<size_t>(std::min<size_t>(length, kMaxPacket - 1), text.size() - offset);
    return (offset + n >= text.size() ? "l" : "m") + text.substr(offset, n);
}

void Session::detach()
{
    // The points go before the target resumes, or it could stop at one with no debugger left to
    // continue it. A second call, as when the server disconnects after a "D", finds both sets
    // empty and the state no longer Halted, so it does nothing.
    for (const auto& [address, kinds] : breakpoints_) target_.removeBreakpoint(address);
    for (const auto& [kind, address, length] : watchpoints_) target_.removeWatchpoint(kind, address, length);
    breakpoints_.clear();
    watchpoints_.clear();
    if (state_ == State::Halted) target_.resume();
    if (state_ != State::Ended) state_ = State::Detached;
}

std::optional<std::string> Session::readMemory(std::string_view args)
{
    uint32_t address = 0;
    uint32_t length = 0;
    if (!parsePair(args, address, length)) return std::string(kMalformed);
    // Each byte takes two hex digits, so 2048 bytes fill a packet.
    length = std::min<uint32_t>(length, static_cast<uint32_t>(kMaxPacket / 2));
    // Cut at the top of the address space: a read at 0xFFFFFFF0 gets at most 16 bytes, and
    // `address + readable` below cannot wrap.
    length = static_cast<uint32_t>(std::min<uint64_t>(length, 0x100000000ull - address));
    std::string bytes(length, '\0');
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    if (!target_.readMemory(address, std::span<uint8_t>(data, length))) {
        // As much as can be read from the start; GDB takes a short reply.
        uint32_t readable = 0;
        while (readable < length && target_.readMemory(address + readable, std::span<uint8_t>(data + readable, 1)))
            ++readable;
        if (readable == 0) return std::string(kMemoryError);
        bytes.resize(readable);
    }
    return toHex(bytes);
}

std::string Session::writeMemory(std::string_view args, bool binary)
{
    uint32_t address = 0;
    uint32_t length = 0;
    std::string_view data;
    if (!parsePair(args, address, length, &data)) return std::string(kMalformed);
    std::string bytes;
    if (binary) {
        bytes = std::string(data);
    } else {
        auto decoded = fromHex(data);
        if (!decoded) return std::string(kMalformed);
        bytes = std::move(*decoded);
    }
    // The length counts decoded bytes: "M20000000,2:abcd" carries two and passes.
    if (bytes.size() != length) return std::string(kMalformed);
    // GDB probes for 'X' with an empty write, which must succeed whatever the address and without
    // touching the target.
    if (length == 0) return "OK";
    if (uint64_t(address) + length > 0x100000000ull) return std::string(kMemoryError);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    return target_.writeMemory(address, std::span<const uint8_t>(p, length)) ? "OK" : std::string(kMemoryError);
}

std::string Session::point(std::string_view args, bool insert)
{
    // "type,address,kind" with optional ";conditions", which are not announced.
    const size_t comma = args.find(',');
    // The type must be exactly one character; this also covers a missing comma and makes args[0]
    // and substr(2) valid.
    if (comma != 1) return std::string(kMalformed);
    const char type = args[0];
    if (type < '0' || type > '4') return "";
    std::string_view rest = args.substr(2);
    rest = rest.substr(0, rest.find(';'));
    uint32_t address = 0;
    uint32_t kind = 0;
    if (!parsePair(rest, address, kind))
        return std::string(kMalformed);
    if (type == '0' || type == '1') {
        // One target breakpoint serves both types at an address. After Z0 and Z1 the entry is 3
        // with a single insertion; z0 leaves 2, and only z1 then removes it from the target.
        const unsigned bit = type == '0' ? 1u : 2u;
        address &= ~1u;
        // Looking up an unknown address creates an entry of 0, so the paths that end with no bits
        // set must erase it, and `kinds` must not be used after that.
        unsigned& kinds = breakpoints_[address];
        if (insert) {
            if (kinds == 0 && !target_.insertBreakpoint(address)) {
                breakpoints_.erase(address);
                return std::string(kRefused);
            }
            kinds |= bit;
        } else {
            kinds &= ~bit;
            if (kinds == 0) {
                breakpoints_.erase(address);
                target_.removeBreakpoint(address);
            }
        }
        return "OK";
    }
    if (kind == 0) return std::string(kMalformed);
    // Relies on the enumerators of Watch having the protocol's type digits, 2 to 4, as their
    // values.
    const Watch watch = static_cast<Watch>(type - '0');
    const auto key = std::make_tuple(watch, address, kind);
    if (insert) {
        // GDB may repeat an insertion; the target sees it once. The key is stored only after the
        // target has accepted it, so detach() removes just what was set.
        if (watchpoints_.count(key) != 0) return "OK";
        if (!target_.insertWatchpoint(watch, address, kind)) return std::string(kRefused);
        watchpoints_.insert(key);
    } else if (watchpoints_.erase(key) != 0) {
        target_.removeWatchpoint(watch, address, kind);
    }
    return "OK";
}

std::optional<std::string> Session::resume(char action, std::string_view address)
{
    // A malformed address is refused before anything changes, leaving the target halted; a good
    // one must be in pc before the target runs.
    if (!address.empty()) {
        const auto pc = parseHexNumber(address);
        if (!pc) return std::string(kMalformed);
        target_.writeRegister(kPc, *pc);
    }
    // Set first for the same reason as in the reverse commands: stopped() ignores a stop unless
    // the state is Running.
    state_ = State::Running;
    if (action == 's')
        target_.step();
    else
        target_.resume();
    return std::nullopt;
}

std::optional<std::string> Session::vCont(std::string_view actions)
{
    // "action[:thread];action[:thread]...": the first one for our single
    // thread (or for every thread) decides.
    while (!actions.empty()) {
        const size_t semi = actions.find(';');
        std::string_view item = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        const size_t colon = item.find(':');
        const std::string_view thread = colon == std::string_view::npos ? "" : item.substr(colon + 1);
        item = item.substr(0, colon);
        // An action for another thread is skipped: "s:2;c" continues, while "s:1;c" steps and
        // never looks at the "c".
        if (!thread.empty() && thread != "-1" && thread != "1" && thread != "p1.1" && thread != "p1.-1") continue;
        if (item.empty()) return std::string(kMalformed);
        const char a = item[0];
        if ((a == 'c' || a == 's') && item.size() == 1) return resume(a, "");
        if ((a == 'C' || a == 'S') && parseHexNumber(item.substr(1))) return resume(static_cast<char>(a - 'A' + 'a'), "");
        return std::string(kMalformed);
    }
    // No action applied to our thread, so the target stays halted and GDB gets an error instead of
    // waiting for a stop.
    return std::string(kMalformed);
}

}  // namespace gdb
