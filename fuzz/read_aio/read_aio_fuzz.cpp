// mrm_ReadAIO with the serial exchange replaced by the fuzzed reply: the
// exchange copies what the reply has up to the length asked for and, as the
// resident firmware's does, succeeds only when all of it came. Checked: the
// asked length fits the read's buffer, the values are stored (one store per
// register, into an array of exactly `count`) only for a reply that a
// bitwise reading of the frame takes, and are untouched otherwise.
//
// Input: count, slave, function, start (4 bytes each), then the reply.

#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "panel/fieldbus.h"
#include "panel/services.h"

namespace {

constexpr uint16_t kUntouched = 0xA55A;
std::string g_reply;
uint32_t g_asked = 0;

uint32_t exchange(uint32_t, const uint8_t*, uint32_t, uint8_t* response, uint32_t responseLength)
{
    g_asked = responseLength;
    FUZZ_CHECK(responseLength <= 256);
    const size_t copied = std::min<size_t>(g_reply.size(), responseLength);
    std::memcpy(response, g_reply.data(), copied);
    return copied == responseLength ? 1u : 0u;
}

uint16_t crc(const uint8_t* data, size_t length)
{
    uint16_t value = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        value ^= data[i];
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? static_cast<uint16_t>((value >> 1) ^ 0xA001) : value >> 1;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    FuzzInput in(data, length);
    // Mostly counts the read takes, sometimes any word.
    const uint32_t countWord = in.word32();
    const int32_t count = (countWord & 0x80000000u) != 0 ? static_cast<int32_t>(countWord) : static_cast<int32_t>(countWord % 127);
    const auto slave = static_cast<int32_t>(in.word32());
    const auto function = static_cast<int32_t>(in.word32());
    const auto start = static_cast<int32_t>(in.word32());
    g_reply = in.rest();
    g_asked = 0;

    const bool countOk = count >= 1 && count <= 125;
    const size_t slots = countOk ? static_cast<size_t>(count) : 1;
    const std::unique_ptr<uint16_t[]> values(new uint16_t[slots]);
    for (size_t i = 0; i < slots; ++i) values[i] = kUntouched;

    uart_BinSendCmd = &exchange;
    const int result = mrm_ReadAIO(0x20001234, slave, function, start, count, values.get());
    uart_BinSendCmd = nullptr;

    const auto* reply = reinterpret_cast<const uint8_t*>(g_reply.data());
    const size_t need = countOk ? 2 * static_cast<size_t>(count) + 5 : 0;
    const bool good = countOk && g_reply.size() >= need && reply[0] == static_cast<uint8_t>(slave) &&
                      reply[1] == static_cast<uint8_t>(function) && reply[2] == 2 * count &&
                      crc(reply, need - 2) == (reply[need - 2] | reply[need - 1] << 8);
    FUZZ_CHECK(result == (good ? 1 : 0));
    if (countOk) FUZZ_CHECK(g_asked == need);
    for (size_t i = 0; i < slots; ++i) {
        const uint16_t expected = good ? static_cast<uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]) : kUntouched;
        FUZZ_CHECK(values[i] == expected);
    }
    return 0;
}
