// Module mbrtum: Modbus RTU master read of a block of registers.

#include "panel/fieldbus.h"
#include "panel/services.h"

namespace {

// Reply frame: slave, function, byte count, data, CRC low, CRC high.
constexpr uint32_t kReplyOverhead = 5;
// The largest count whose reply fits the response buffer (2 * 125 + 5 = 255).
constexpr int32_t kMaxCount = 125;

}  // namespace

extern "C" {

int mrm_ReadAIO(uint32_t handle, int32_t slave, int32_t function, int32_t start, int32_t count,
                uint16_t* values)
{
    if (count <= 0 || count > kMaxCount) return 0;
    const uint32_t dataBytes = 2u * static_cast<uint32_t>(count);

    uint8_t request[8];
    request[0] = static_cast<uint8_t>(slave);
    request[1] = static_cast<uint8_t>(function);
    request[2] = static_cast<uint8_t>(static_cast<uint32_t>(start) >> 8);
    request[3] = static_cast<uint8_t>(start);
    request[4] = static_cast<uint8_t>(static_cast<uint32_t>(count) >> 8);
    request[5] = static_cast<uint8_t>(count);
    const uint32_t requestCrc = CRC16(request, 6);
    request[6] = static_cast<uint8_t>(requestCrc);
    request[7] = static_cast<uint8_t>(requestCrc >> 8);

    uint8_t response[256];
    for (uint32_t i = 0; i < kReplyOverhead; ++i) response[i] = 0;

    if (uart_BinSendCmd(handle, request, sizeof request, response, dataBytes + kReplyOverhead) == 0) return 0;
    if (response[0] != request[0]) return 0;
    if (response[1] != request[1]) return 0;  // exception replies end here (bit 7 set)

    // Only a byte count that matches the request places the CRC within what
    // was asked for and makes every decoded byte register data.
    const uint32_t byteCount = response[2];
    if (byteCount != dataBytes) return 0;
    const uint32_t replyCrc = CRC16(response, static_cast<uint16_t>(byteCount + 3));
    const uint32_t sentCrc = response[3 + byteCount] | static_cast<uint32_t>(response[4 + byteCount]) << 8;
    if (replyCrc != sentCrc) return 0;

    for (int32_t i = 0; i < count; ++i)
        values[i] = static_cast<uint16_t>(response[3 + 2 * i] << 8 | response[4 + 2 * i]);
    return 1;
}

}  // extern "C"
