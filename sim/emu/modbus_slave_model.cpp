/*
 * Plays a Modbus slave with seven registers that can spoil its answers on request. Option text
 * becomes Options in parse(), the constructor checks their ranges, and exchange() then turns each
 * request frame into a reply with a delay, or into silence. For each intact request to its own
 * address, exchange() takes the next request number, lets faultFor() choose a fault and
 * valuesFor() the register contents, and builds the frame from both. The random state moves on by
 * two draws per such request, so the same seed and settings give the same faults. The counters
 * kept on the way feed summary().
 */
#include "modbus_slave_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "modbus_frames.h"
#include "panel.h"

namespace sim {

namespace {

// One table maps names to faults in both directions, for the option text as well as for reports.
struct FaultName {
    const char* name;
    ModbusSlaveModel::Fault fault;
};
using F = ModbusSlaveModel::Fault;
// modbus-slave's order: its random draw picks a kind by index into it.
constexpr FaultName kNames[] = {
    {"no-reply", F::NoReply}, {"bad-crc", F::BadCrc}, {"wrong-slave", F::WrongSlave}, {"exception", F::Exception},
    {"slow", F::Slow},        {"short", F::Short},    {"long", F::Long},
};

// The SplitMix64 generator: the state advances by a fixed step and the result is a scrambled copy
// of it. The arithmetic is meant to wrap at 64 bits.
uint64_t splitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Accepts plain digits only, so signs, spaces and empty text are refused. The limit of 12
// characters keeps std::stoull from overflowing and throwing; leading zeros count towards it.
std::optional<uint64_t> number(const std::string& text, uint64_t max)
{
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t value = std::stoull(text);
    if (value > max) return std::nullopt;
    return value;
}

// Empty pieces are kept: "a,,b" gives three parts and empty text gives one. A stray comma in the
// options therefore reaches parse() as an item without '=' and is refused.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Must keep the order of kNames: exchange() counts faults by index into this array, and summary()
// labels those counts by index into the other.
const std::array<ModbusSlaveModel::Fault, ModbusSlaveModel::kFaultKinds>& ModbusSlaveModel::faultKinds()
{
    static const std::array<Fault, kFaultKinds> kinds = {F::NoReply, F::BadCrc, F::WrongSlave, F::Exception,
                                                          F::Slow,    F::Short,  F::Long};
    return kinds;
}

// Fault::None is not in the table and so comes out as "none", a word that faultNamed() does not
// accept in return.
const char* ModbusSlaveModel::faultName(Fault fault)
{
    for (const FaultName& f : kNames)
        if (f.fault == fault) return f.name;
    return "none";
}

std::optional<ModbusSlaveModel::Fault> ModbusSlaveModel::faultNamed(const std::string& name)
{
    for (const FaultName& f : kNames)
        if (name == f.name) return f.fault;
    return std::nullopt;
}

// random_ is seeded from options_, not from the parameter, which has been moved from; options_
// must therefore be declared ahead of random_ in the class.
ModbusSlaveModel::ModbusSlaveModel(Options options) : options_(std::move(options)), random_(options_.seed)
{
    if (options_.slave < 1 || options_.slave > 247)
        throw Error("Modbus slave address " + std::to_string(options_.slave) + " is not 1..247");
    // Written as a negated range test so that a NaN is refused too.
    if (!(options_.faultRate >= 0 && options_.faultRate <= 1))
        throw Error("Modbus slave fault rate " + std::to_string(options_.faultRate) + " is not 0..1");
}

// A rule for the request wins; without one, the random draw decides. The
// draw is made for every request, so the faults of a seed do not depend on
// the rules.
ModbusSlaveModel::Fault ModbusSlaveModel::faultFor(uint64_t request)
{
    // The top 53 bits scaled by 2^-53 give a number from 0 up to but not including 1, so a rate of
    // 0 never draws a fault and a rate of 1 does so each time.
    const bool drawn = static_cast<double>(splitMix(random_) >> 11) * 0x1.0p-53 < options_.faultRate;
    // Drawn even when no fault is due, which keeps the number of draws per request fixed.
    const Fault kind = faultKinds()[splitMix(random_) % kFaultKinds];
    Fault ruled = Fault::None;
    // A rule for request 0 applies to any request but only fills a gap, while an exact one
    // overrides what came before. With rules 0:slow and 3:short, request 2 is slow and request 3
    // short. Of two exact rules for one request the later wins, of two general ones the earlier.
    for (const FaultRule& rule : options_.faults)
        if (rule.request == request || (rule.request == 0 && ruled == Fault::None)) ruled = rule.fault;
    if (ruled != Fault::None) return ruled;
    return drawn ? kind : Fault::None;
}

ModbusSlaveModel::Registers ModbusSlaveModel::valuesFor(uint64_t request, uint64_t nowNs) const
{
    // Requests count from 1, and the last set repeats once the list is used up: with three sets,
    // request 2 takes index 1 and request 9 index 2. A request number of 0 would underflow the
    // index.
    if (!options_.values.empty()) return options_.values[std::min<uint64_t>(request, options_.values.size()) - 1];
    // Without given values the registers hold a UTC clock that runs on the caller's nanoseconds,
    // cut to whole seconds: year, month from 1, day, weekday with Sunday as 0, hour, minute,
    // second.
    const time_t now = options_.clockStart + static_cast<time_t>(nowNs / kNsPerSecond);
    tm t{};
    gmtime_r(&now, &t);
    return {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
            static_cast<uint16_t>(t.tm_mday),        static_cast<uint16_t>(t.tm_wday),
            static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
            static_cast<uint16_t>(t.tm_sec)};
}

// The length is tested before the CRC, so that the last two bytes, CRC low byte first, can be
// indexed. An empty result means that the slave stays silent.
std::optional<SerialPeer::Reply> ModbusSlaveModel::exchange(const std::vector<uint8_t>& request, uint64_t nowNs)
{
    lastFault_ = Fault::None;
    // What libmodbus's receive drops: a frame too short to hold a function,
    // a bad CRC, or one for another slave (not counted at all).
    if (request.size() < 4 ||
        modbus_frames::crc({request.begin(), request.end() - 2}) !=
            static_cast<uint16_t>(request[request.size() - 2] | request[request.size() - 1] << 8)) {
        ++counts_.bad;
        return std::nullopt;
    }
    // Leaves before the request number and the random draws advance, so traffic for other slaves
    // does not shift the planned faults.
    if (request[0] != options_.slave) return std::nullopt;
    const uint64_t number = ++counts_.requests;
    const Fault fault = faultFor(number);
    lastFault_ = fault;
    const Registers values = valuesFor(number, nowNs);
    if (fault != Fault::None) {
        // Counted when chosen: a spoiled read that turns out not to apply to this request, and is
        // answered normally, is still in these counts.
        ++counts_.faults;
        for (size_t i = 0; i < kFaultKinds; ++i)
            if (faultKinds()[i] == fault) ++counts_.byKind[i];
    }
    const uint8_t function = request[1];
    // An exception reply repeats the function with its top bit set, so 0x04 comes back as 0x84,
    // followed by the code.
    const auto exception = [&](uint8_t code) {
        return Reply{modbus_frames::withCrc({options_.slave, static_cast<uint8_t>(function | 0x80), code}),
                     options_.replyNs};
    };
    // The read of `more` registers more (or fewer) than asked, those past
    // the block reading 0; nothing for any other request and for a reply
    // that would be left with no register.
    const auto readReply = [&](int more) -> std::optional<modbus_frames::Bytes> {
        // A register read is exactly 8 bytes: slave, function, start, count and CRC. Function 3
        // passes here although good() refuses it, so a spoiled frame can answer such a request.
        if (request.size() != 8 || (function != 3 && function != 4)) return std::nullopt;
        const unsigned start = static_cast<unsigned>(request[2] << 8 | request[3]);
        const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
        if (count == 0 || start + count > kRegisters) return std::nullopt;
        // Reading all seven registers with one more sends eight, the last being 0. Reading one
        // with one fewer leaves none, and the caller falls back to the normal answer.
        const int sent = static_cast<int>(count) + more;
        if (sent <= 0 || sent > 125) return std::nullopt;
        std::vector<uint16_t> registers;
        for (unsigned i = start; i < start + static_cast<unsigned>(sent); ++i)
            registers.push_back(i < kRegisters ? values[i] : 0);
        return modbus_frames::reply(request[0], function, registers);
    };
    // The good answer, as libmodbus's reply makes it from a map of seven
    // input registers and nothing else.
    const auto good = [&](uint64_t afterNs) -> std::optional<Reply> {
        if (function != 4) return exception(1);  // illegal function
        if (request.size() != 8) return exception(3);
        const unsigned start = static_cast<unsigned>(request[2] << 8 | request[3]);
        const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
        // The count is judged before the address range, so asking for 200 registers gives code 3,
        // not 2.
        if (count < 1 || count > 125) return exception(3);  // illegal data value
        if (start + count > kRegisters) return exception(2);  // illegal data address
        // Only register replies made here count, slow ones included; exceptions and spoiled frames
        // do not.
        ++counts_.replies;
        // The result can be dereferenced because the checks above already exclude each case in
        // which readReply() gives nothing.
        return Reply{*readReply(0), afterNs};
    };
    switch (fault) {
    case Fault::NoReply: return std::nullopt;
    case Fault::Exception: return exception(4);
    case Fault::Slow: return good(options_.replyNs + options_.slowNs);
    case Fault::BadCrc:
    case Fault::WrongSlave:
    case Fault::Short:
    case Fault::Long: {
        std::optional<modbus_frames::Bytes> frame =
            readReply(fault == Fault::Short ? -1 : fault == Fault::Long ? 1 : 0);
        if (!frame) break;  // not a register read: reply normally
        if (fault == Fault::WrongSlave) {
            // The old CRC is cut off and a new one made after the address changes, so the master
            // sees an intact frame from another slave and not a CRC error. The address stays
            // within 1..247 and always differs: 17 becomes 18, and 247 becomes 1.
            frame->resize(frame->size() - 2);
            (*frame)[0] = static_cast<uint8_t>(options_.slave % 247 + 1);
            frame = modbus_frames::withCrc(*frame);
        } else if (fault == Fault::BadCrc) {
            // Inverts the last CRC byte, which can never leave it unchanged, and keeps the frame's
            // length.
            frame->back() ^= 0xFF;
        }
        return Reply{*frame, options_.replyNs};
    }
    case Fault::None: break;
    }
    return good(options_.replyNs);
}

std::string ModbusSlaveModel::summary() const
{
    std::string kinds;
    for (size_t i = 0; i < kFaultKinds; ++i)
        kinds += std::string(i ? ", " : "") + kNames[i].name + " " + std::to_string(counts_.byKind[i]);
    return std::to_string(counts_.requests) + " requests, " + std::to_string(counts_.replies) + " replies, " +
           std::to_string(counts_.faults) + " faults injected (" + kinds + "), " + std::to_string(counts_.bad) +
           " bad requests";
}

// Reads a comma-separated list such as "fault=3:short,seed=7". The first bad item ends it with an
// empty result and the reason in *error, if given; on success *error is left alone. Empty text
// gives the defaults, and a repeated single-valued option takes its last value.
std::optional<ModbusSlaveModel::Options> ModbusSlaveModel::parse(const std::string& text, std::string* error)
{
    Options o;
    const auto fail = [&](const std::string& why) -> std::optional<Options> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (text.empty()) return o;
    for (const std::string& item : split(text, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return fail("'" + item + "' is not NAME=VALUE");
        const std::string name = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (name == "values") {
            const std::vector<std::string> parts = split(value, ':');
            if (parts.size() != kRegisters) return fail("values needs seven values V0:V1:...:V6, got '" + value + "'");
            Registers set{};
            for (size_t i = 0; i < kRegisters; ++i) {
                const auto v = number(parts[i], 0xFFFF);
                if (!v) return fail("values: '" + parts[i] + "' is not a register value (0..65535)");
                set[i] = static_cast<uint16_t>(*v);
            }
            // Each further "values" item adds a set, and valuesFor() serves them in this order.
            o.values.push_back(set);
        } else if (name == "fault") {
            FaultRule rule;
            std::string kind = value;
            // "3:slow" names request 3; a bare "slow" leaves the rule's default request number in
            // place.
            if (const size_t colon = value.find(':'); colon != std::string::npos) {
                const auto n = number(value.substr(0, colon), 1'000'000'000);
                if (!n || *n == 0) return fail("fault: '" + value.substr(0, colon) + "' is not a request number (1..)");
                rule.request = *n;
                kind = value.substr(colon + 1);
            }
            const auto f = faultNamed(kind);
            if (!f)
                return fail("fault: unknown fault '" + kind +
                            "' (no-reply, bad-crc, wrong-slave, exception, slow, short, long)");
            rule.fault = *f;
            o.faults.push_back(rule);
        } else if (name == "fault-rate") {
            char* end = nullptr;
            const double rate = std::strtod(value.c_str(), &end);
            // The whole text must be used up by the conversion, and the negated range test also
            // turns away "nan", which std::strtod accepts.
            if (value.empty() || end == nullptr || *end != '\0' || !(rate >= 0 && rate <= 1))
                return fail("fault-rate: '" + value + "' is not a number in 0..1");
            o.faultRate = rate;
        } else if (name == "seed") {
            const auto v = number(value, UINT32_MAX);
            if (!v) return fail("seed: '" + value + "' is not a whole number (0..4294967295)");
            o.seed = *v;
        } else if (name == "slow-ms") {
            const auto v = number(value, 60000);
            if (!v) return fail("slow-ms: '" + value + "' is not 0..60000");
            o.slowNs = *v * kNsPerMs;
        } else if (name == "slave") {
            const auto v = number(value, 247);
            if (!v || *v == 0) return fail("slave: '" + value + "' is not a slave address (1..247)");
            o.slave = static_cast<uint8_t>(*v);
        } else {
            return fail("unknown option '" + name + "' (values, fault, fault-rate, seed, slow-ms, slave)");
        }
    }
    return o;
}

}  // namespace sim
