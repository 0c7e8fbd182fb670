// What a soak's serial trace and modbus-slave's summary say: the requests
// the panel sent, the replies it took, the values of the last one, and the
// faults the slave injected.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace soak {

using Values = std::array<uint16_t, 7>;

struct TraceSummary {
    uint64_t requests = 0;  // frames sent on COM1
    uint64_t good = 0;      // replies the register read takes
    uint64_t refused = 0;   // the other replies, timeouts included
    std::optional<Values> lastGood;
};

// Reads panel-sim --trace output ("[   1.004067] COM1 < 01 04 0E ...  (note)").
// A reply is good when it is whole (no note) and is the answer the register
// read of 7 input registers from slave 1 takes: slave, function, byte count
// 14 and CRC.
TraceSummary readTrace(std::istream& trace);

struct SlaveSummary {
    uint64_t requests = 0;
    uint64_t faults = 0;
    std::string kinds;  // "no-reply 9, bad-crc 8, ..."
};

// From modbus-slave's closing line "modbus-slave: N requests, N replies, N
// faults injected (KIND N, ...), N bad requests" (or panel-sim's of its
// built-in model, with the prefix "sim:modbus: "); nothing when it is missing.
std::optional<SlaveSummary> readSlaveSummary(const std::string& log, const std::string& prefix = "modbus-slave: ");

// Requests the monitor sends in `seconds` of panel time: one each second,
// the first at 0.99 s.
uint64_t expectedRequests(double seconds);

std::string valuesText(const Values& values);  // "2026,12,20,0,8,5,3"

}  // namespace soak
