// Modbus RTU frames built independently of the firmware, for scripted peers.
#pragma once

#include <cstdint>
#include <vector>

namespace modbus_frames {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS bit by bit, from its definition.
inline uint16_t crc(const Bytes& data)
{
    uint16_t value = 0xFFFF;
    for (uint8_t byte : data) {
        // Each byte enters at the low end, and the bits leave from there too, which is why the
        // polynomial is 0xA001, the bit-reversed form of 0x8005.
        value ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            value = static_cast<uint16_t>((value & 1) != 0 ? (value >> 1) ^ 0xA001 : value >> 1);
    }
    return value;
}

// The CRC goes out low byte first, unlike the 16-bit fields of the frame. It covers everything
// before it, so this must be the last step.
inline Bytes withCrc(Bytes frame)
{
    const uint16_t value = crc(frame);
    frame.push_back(static_cast<uint8_t>(value));
    frame.push_back(static_cast<uint8_t>(value >> 8));
    return frame;
}

// request(1, 4, 0, 7) gives 01 04 00 00 00 07 and the CRC.
inline Bytes request(uint8_t slave, uint8_t function, uint16_t start, uint16_t count)
{
    return withCrc({slave, function, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                    static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

inline Bytes reply(uint8_t slave, uint8_t function, const std::vector<uint16_t>& registers)
{
    // The count is in bytes and fits its one byte up to 127 registers.
    Bytes frame = {slave, function, static_cast<uint8_t>(2 * registers.size())};
    for (uint16_t value : registers) {
        frame.push_back(static_cast<uint8_t>(value >> 8));
        frame.push_back(static_cast<uint8_t>(value));
    }
    return withCrc(frame);
}

}  // namespace modbus_frames
