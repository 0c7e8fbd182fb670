// A Modbus RTU slave as an in-process serial peer, in virtual time: what
// modbus-slave does on a pseudo-terminal, with the same faults, but exact
// and costing no wall time.
//
//   sim::ModbusSlaveModel::Options o;
//   o.faultRate = 0.1;                              // or o.faults = {{3, Fault::NoReply}}
//   auto slave = std::make_shared<sim::ModbusSlaveModel>(o);
//   options.peers[1] = slave;                       // PanelOptions: COM1
//
// It serves input registers 0..6 (function 4) of slave address `slave`:
// the fixed value sets given (set n for request n, the last from then on)
// or, without any, a clock that reads `clockStart` plus the virtual time
// of the request (year, month, day, day of the week with 0 = Sunday, hour,
// minute, second). Requests with a bad CRC or for another slave get no
// reply and are not counted as requests; other functions and registers get
// libmodbus's exceptions. Faults, per request (1-based) or for every
// request, or drawn at `faultRate` from a seed with the draw modbus-slave
// makes (SplitMix64, one draw of whether and one of the kind per request):
//   no-reply     nothing comes back
//   bad-crc      the reply with its CRC's high byte inverted
//   wrong-slave  the reply from the next slave address
//   exception    exception 4 (slave or server failure)
//   slow         the reply, `slowNs` late
//   short/long   a well-formed reply of one register fewer/more than asked
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "serial.h"

namespace sim {

class ModbusSlaveModel : public SerialPeer {
public:
    static constexpr size_t kRegisters = 7;
    using Registers = std::array<uint16_t, kRegisters>;
    enum class Fault { None, NoReply, BadCrc, WrongSlave, Exception, Slow, Short, Long };
    static constexpr size_t kFaultKinds = 7;
    // The kinds in the order the random draw picks them, and their names.
    static const std::array<Fault, kFaultKinds>& faultKinds();
    static const char* faultName(Fault fault);
    static std::optional<Fault> faultNamed(const std::string& name);

    struct FaultRule {
        uint64_t request = 0;  // 1-based; 0: every request
        Fault fault = Fault::None;
    };
    struct Options {
        uint8_t slave = 1;
        std::vector<Registers> values;  // empty: the clock
        std::vector<FaultRule> faults;
        double faultRate = 0;
        uint64_t seed = 1;
        uint64_t slowNs = 2'000'000'000;
        uint64_t replyNs = 0;         // from the request's end to the reply's first byte
        time_t clockStart = 1797753600;  // 2026-12-20 08:00:00 UTC, a Sunday
    };
    struct Counts {
        uint64_t requests = 0, replies = 0, faults = 0, bad = 0;
        std::array<uint64_t, kFaultKinds> byKind{};
    };

    // Throws Error for a slave address outside 1..247 or a rate outside 0..1.
    explicit ModbusSlaveModel(Options options);

    std::optional<Reply> exchange(const std::vector<uint8_t>& request, uint64_t nowNs) override;

    const Counts& counts() const { return counts_; }
    const Options& options() const { return options_; }
    // The fault of the last request served (None for a good reply).
    Fault lastFault() const { return lastFault_; }
    // "N requests, N replies, N faults injected (no-reply N, ...), N bad requests",
    // as modbus-slave's closing line says it.
    std::string summary() const;

    // "values=V0:...:V6,fault-rate=R,seed=N,slow-ms=N,slave=N,fault=N:KIND,..."
    // (panel-sim's --comN sim:modbus,...): the options, or a message.
    static std::optional<Options> parse(const std::string& text, std::string* error);

private:
    Fault faultFor(uint64_t request);
    Registers valuesFor(uint64_t request, uint64_t nowNs) const;

    Options options_;
    Counts counts_;
    uint64_t random_;
    Fault lastFault_ = Fault::None;
};

}  // namespace sim
