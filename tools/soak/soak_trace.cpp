/*
 * Turns the text a soak run leaves behind into numbers to compare. The serial trace is read line
 * by line into counts of requests, good replies and refused ones, each unannotated reply being
 * checked as a whole Modbus frame before its values count. The slave's closing line and the number
 * of requests due are worked out separately, from the log and the panel time.
 */
#include "soak_trace.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace soak {

namespace {

uint16_t crc16(const std::vector<uint8_t>& data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // The Modbus CRC, taken lowest bit first, hence the right shift and the reflected
        // polynomial 0xA001.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::optional<Values> goodReply(const std::vector<uint8_t>& f)
{
    // 3 header bytes, 7 registers of 2 bytes and 2 of CRC make 19. The size test comes first, as
    // it guards the indexing after it.
    if (f.size() != 19 || f[0] != 1 || f[1] != 4 || f[2] != 14) return std::nullopt;
    // The CRC travels low byte first, unlike the registers, which are high byte first: 07 EA is
    // 2026.
    if (crc16(f, 17) != (f[17] | f[18] << 8)) return std::nullopt;
    Values v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(f[3 + 2 * i] << 8 | f[4 + 2 * i]);
    return v;
}

}  // namespace

TraceSummary readTrace(std::istream& trace)
{
    TraceSummary s;
    for (std::string line; std::getline(trace, line);) {
        const size_t port = line.find("] COM1 ");
        // The direction is the character at port + 7, so the line must reach at least that far.
        if (port == std::string::npos || port + 8 > line.size()) continue;
        const char direction = line[port + 7];
        if (direction == '>') {
            ++s.requests;
            continue;
        }
        if (direction != '<') continue;
        const bool noted = line.find("  (", port) != std::string::npos;
        std::vector<uint8_t> bytes;
        std::istringstream hex(line.substr(port + 8, noted ? line.find("  (", port) - port - 8 : std::string::npos));
        for (unsigned byte; hex >> std::hex >> byte;) bytes.push_back(static_cast<uint8_t>(byte));
        const auto values = noted ? std::nullopt : goodReply(bytes);
        if (values) {
            ++s.good;
            s.lastGood = values;
        } else {
            ++s.refused;
        }
    }
    return s;
}

std::optional<SlaveSummary> readSlaveSummary(const std::string& log, const std::string& prefix)
{
    const size_t at = log.rfind(prefix);
    if (at == std::string::npos) return std::nullopt;
    SlaveSummary s;
    unsigned long long requests = 0, replies = 0, faults = 0;
    char kinds[512] = {};
    // The width 511 leaves room for the terminating null in `kinds`.
    if (std::sscanf(log.c_str() + at + prefix.size(), "%llu requests, %llu replies, %llu faults injected (%511[^)])",
                    &requests, &replies, &faults, kinds) != 4)
        return std::nullopt;
    s.requests = requests;
    s.faults = faults;
    s.kinds = kinds;
    return s;
}

uint64_t expectedRequests(double seconds)
{
    // 10.5 s gives floor(9.51) + 1 = 10. The test for less than 0.99 keeps a negative number out
    // of the unsigned cast.
    return seconds < 0.99 ? 0 : static_cast<uint64_t>(std::floor(seconds - 0.99)) + 1;
}

std::string valuesText(const Values& values)
{
    std::string text;
    for (uint16_t v : values) {
        if (!text.empty()) text += ',';
        text += std::to_string(v);
    }
    return text;
}

}  // namespace soak
