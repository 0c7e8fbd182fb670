// CRC-16/MODBUS and the register read against a recording serial exchange.

#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <string>
#include <vector>

#include "modbus_frames.h"
#include "panel/fieldbus.h"
#include "panel/services.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc16, GivesTheCheckValueOf123456789)
{
    const char* check = "123456789";
    EXPECT_EQ(CRC16(reinterpret_cast<const uint8_t*>(check), 9), 0x4B37u);
}

// A null pointer is fine with length 0, as no byte may be read.
TEST(Crc16, OfNothingIsTheInitialValue) { EXPECT_EQ(CRC16(nullptr, 0), 0xFFFFu); }

TEST(Crc16, FramesTheSevenRegisterRequest)
{
    const uint8_t request[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x07};
    // The register's low byte goes on the line first, the reverse of the order used for the
    // request's 16-bit fields.
    EXPECT_EQ(CRC16(request, 6), 0xC8B1u);  // sent as B1 C8
}

// A single byte b leaves table[b ^ 0xFF] ^ 0x00FF in the register.
TEST(Crc16, UsesThePublishedTable)
{
    const struct {
        uint8_t index;
        uint16_t entry;
    } spots[] = {{0, 0x0000}, {1, 0xC0C1}, {128, 0xA001}, {255, 0x4040}};
    for (const auto& spot : spots) {
        // Undoes the initial 0xFFFF so that the wanted entry is looked up. For index 1 the byte is
        // 0xFE, and the result 0xC03E XORed with 0x00FF gives the entry 0xC0C1.
        const uint8_t byte = static_cast<uint8_t>(spot.index ^ 0xFF);
        EXPECT_EQ(CRC16(&byte, 1) ^ 0x00FFu, spot.entry) << "entry " << int(spot.index);
    }
}

TEST(Crc16, MatchesTheBitwiseDefinition)
{
    Bytes data;
    // Checks every length from 0 to 599, so a length cut to eight bits would show. As 37 is odd,
    // the pattern runs through all 256 byte values before it repeats.
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(CRC16(data.data(), static_cast<uint16_t>(data.size())), modbus_frames::crc(data)) << data.size();
        data.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
}

// The serial exchange as the slot sees it: records every call and answers
// with a scripted reply, copied up to the length the caller asked for.
class FakeSerial : public ::testing::Test {
protected:
    struct Call {
        uint32_t handle;
        Bytes request;
        uint32_t responseLength;
    };

    std::vector<Call> calls;
    // The reply and the return value are set separately, so a test can pair a valid frame with a
    // failed exchange, or an empty reply with a successful one.
    Bytes reply;
    uint32_t result = 1;

    // The slot holds a plain function pointer without a context argument, so the static exchange
    // finds its fixture through this. It is valid only between SetUp and TearDown.
    static inline FakeSerial* current = nullptr;

    static uint32_t exchange(uint32_t handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                             uint32_t responseLength)
    {
        FakeSerial& self = *current;
        self.calls.push_back({handle, Bytes(request, request + requestLength), responseLength});
        // Bounded by both lengths: a long reply is cut to what the caller asked for, and after a
        // short one the rest of the response buffer is left as it was.
        std::copy_n(self.reply.begin(), std::min<size_t>(self.reply.size(), responseLength), response);
        return self.result;
    }

    void SetUp() override
    {
        current = this;
        uart_BinSendCmd = &FakeSerial::exchange;
    }

    void TearDown() override
    {
        uart_BinSendCmd = nullptr;
        current = nullptr;
    }
};

// Prefilled into the output arrays to show which elements a read has written.
constexpr uint16_t kUntouched = 0xDEAD;
constexpr uint32_t kHandle = 0x20001234;

struct RequestCase {
    int32_t slave, function, start, count;
    Bytes request;
    uint32_t responseLength;
};

TEST_F(FakeSerial, SendsTheRequestAndAsksForTheWholeReply)
{
    // A reply takes 5 bytes besides its data: address, function, byte count and two for the CRC.
    // Seven registers thus need 5 + 14 = 19 bytes, and 125 need 255.
    const RequestCase cases[] = {
        {1, 4, 0, 7, {0x01, 0x04, 0x00, 0x00, 0x00, 0x07, 0xB1, 0xC8}, 19},
        {1, 4, 0, 1, modbus_frames::request(1, 4, 0, 1), 7},
        {1, 4, 0, 125, modbus_frames::request(1, 4, 0, 125), 255},
        {1, 4, 258, 2, modbus_frames::request(1, 4, 0x0102, 2), 9},
        {0x1F7, 0x103, 0x12345, 3, modbus_frames::request(0xF7, 3, 0x2345, 3), 11},  // low bits only
    };
    // Some expected frames come from the helper, so its byte order is pinned first, high byte
    // before low: count 1 is 00 01 and start 258 is 01 02.
    ASSERT_EQ(cases[1].request[4], 0x00);
    ASSERT_EQ(cases[1].request[5], 0x01);
    ASSERT_EQ(cases[3].request[2], 0x01);
    ASSERT_EQ(cases[3].request[3], 0x02);
    for (const RequestCase& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " start " + std::to_string(c.start));
        calls.clear();
        std::vector<uint16_t> values(126, kUntouched);
        // A failed exchange is enough here, since only the outgoing call is examined.
        result = 0;
        mrm_ReadAIO(kHandle, c.slave, c.function, c.start, c.count, values.data());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].handle, kHandle);
        EXPECT_EQ(calls[0].request, c.request);
        EXPECT_EQ(calls[0].responseLength, c.responseLength);
    }
}

TEST_F(FakeSerial, RefusesCountsOutsideOneTo125WithoutSending)
{
    // 0x10003 would turn into a valid 3 if it were narrowed to 16 bits before the check. 126 is
    // the first count above the limit.
    for (int32_t count : {0, -1, INT_MIN, 126, 1000, 0x10003}) {
        std::vector<uint16_t> values(4, kUntouched);
        EXPECT_EQ(mrm_ReadAIO(kHandle, 1, 4, 0, count, values.data()), 0) << count;
        EXPECT_TRUE(calls.empty()) << count;
        EXPECT_EQ(values, std::vector<uint16_t>(4, kUntouched)) << count;
    }
}

TEST_F(FakeSerial, StoresExactlyCountBigEndianValues)
{
    const std::vector<uint16_t> registers = {258, 0xFF00, 0x00FF, 0, 0xFFFF, 0x8001, 12345};
    reply = modbus_frames::reply(1, 4, registers);
    ASSERT_EQ(reply[3], 0x01);
    ASSERT_EQ(reply[4], 0x02);
    std::vector<uint16_t> values(8, kUntouched);
    ASSERT_EQ(mrm_ReadAIO(kHandle, 1, 4, 0, 7, values.data()), 1);
    EXPECT_EQ(std::vector<uint16_t>(values.begin(), values.begin() + 7), registers);
    EXPECT_EQ(values[7], kUntouched);

    // The second read asks for one register, so values[1] must still hold 0xFF00 from the first.
    reply = modbus_frames::reply(1, 4, {0x0102});
    ASSERT_EQ(mrm_ReadAIO(kHandle, 1, 4, 0, 1, values.data()), 1);
    EXPECT_EQ(values[0], 258);
    EXPECT_EQ(values[1], 0xFF00);
}

TEST_F(FakeSerial, ReadsTheLargestBlock)
{
    std::vector<uint16_t> registers(125);
    // The largest value is 124 * 521 + 3 = 64607, so nothing wraps and all 125 registers differ; a
    // shifted or repeated element would be noticed.
    for (size_t i = 0; i < registers.size(); ++i) registers[i] = static_cast<uint16_t>(i * 521 + 3);
    reply = modbus_frames::reply(1, 3, registers);
    ASSERT_EQ(reply.size(), 255u);
    std::vector<uint16_t> values(125, kUntouched);
    ASSERT_EQ(mrm_ReadAIO(kHandle, 1, 3, 0, 125, values.data()), 1);
    EXPECT_EQ(values, registers);
}

struct FailureCase {
    const char* name;
    Bytes reply;
    uint32_t result;
};

// Takes the frame by value and changes the copy. The frame needs at least the two CRC bytes.
Bytes withCrcSwapped(Bytes frame)
{
    std::swap(frame[frame.size() - 2], frame[frame.size() - 1]);
    return frame;
}

TEST_F(FakeSerial, LeavesTheValuesOnEveryFailedReply)
{
    const std::vector<uint16_t> registers = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint16_t> six(registers.begin(), registers.end() - 1);
    std::vector<uint16_t> eight = registers;
    eight.push_back(8);
    Bytes claimsAll = modbus_frames::reply(1, 4, registers);
    claimsAll[2] = 255;  // its CRC would lie past the response buffer

    // Replies from the helper carry a CRC that matches their own contents, so the wrong slave,
    // function or byte count must be refused on its own account. With eight registers the reply is
    // 21 bytes and reaches the caller cut to 19. With a byte count of 255 the CRC would start at
    // index 3 + 255 = 258.
    const FailureCase cases[] = {
        {"no reply", modbus_frames::reply(1, 4, registers), 0},
        {"other slave", modbus_frames::reply(2, 4, registers), 1},
        {"other function", modbus_frames::reply(1, 3, registers), 1},
        {"exception reply", modbus_frames::withCrc({0x01, 0x84, 0x02}), 1},
        {"CRC bytes swapped", withCrcSwapped(modbus_frames::reply(1, 4, registers)), 1},
        {"byte count below the request", modbus_frames::reply(1, 4, six), 1},
        {"byte count above the request", modbus_frames::reply(1, 4, eight), 1},
        {"byte count past the buffer", claimsAll, 1},
        {"nothing written", {}, 1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        result = c.result;
        std::vector<uint16_t> values(7, kUntouched);
        // Both halves matter: the call returns 0, and no element is written before the whole reply
        // has been accepted.
        EXPECT_EQ(mrm_ReadAIO(kHandle, 1, 4, 0, 7, values.data()), 0);
        EXPECT_EQ(values, std::vector<uint16_t>(7, kUntouched));
    }
}

}  // namespace
