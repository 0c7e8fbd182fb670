// I2C master against a fake register bus: the register operations and the
// transfer handler's walks through its states.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_bus.h"
#include "panel/drivers.h"

namespace {

constexpr uint32_t kBase = 0x40020000;
constexpr uint32_t kAddress = kBase + 0x00;
// Reads of this address give the status and writes give a command. The tests therefore use a bus
// that does not store writes; otherwise a command would come back as the next status.
constexpr uint32_t kControl = kBase + 0x04;
constexpr uint32_t kData = kBase + 0x08;
constexpr uint32_t kMasked = kBase + 0x18;
constexpr uint32_t kIntClear = kBase + 0x1C;

// The result is the status masked with 0x1C, but only when bit 0 is clear and bit 1 is set.
TEST(I2CMasterErr, ReportsTheCauseBitsOnlyWhenIdleWithTheErrorBit)
{
    struct Case {
        uint32_t status;
        uint32_t expected;
    };
    // 0x0E has bit 1 set and bit 0 clear, giving 0x0C. 0x1F has every cause bit but also bit 0, so
    // it gives 0, and 0x1C lacks bit 1, so it gives 0 as well. 0x02 has the error bit with no
    // cause and also gives 0.
    for (const Case c : {Case{0x06, 0x04}, Case{0x0E, 0x0C}, Case{0x12, 0x10}, Case{0x1F, 0}, Case{0x02, 0},
                         Case{0x1C, 0}, Case{0x00, 0}}) {
        SCOPED_TRACE(c.status);
        FakeBus bus(false);
        bus.values[kControl] = c.status;
        EXPECT_EQ(I2CMasterErr(kBase), c.expected);
        // The log must hold exactly one read: the answer has to come from a single look at the
        // status.
        EXPECT_EQ(bus.log, std::vector<Access>{R(kControl, c.status)});
    }
}

TEST(I2CMasterRegisters, EachOperationMakesItsAccesses)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*operation)();
        std::vector<Access> expected;
    };
    // The slave address goes out shifted left by one with the direction in bit 0: 0x68 becomes
    // 0xD0 for transmit and 0xD1 for receive.
    const Case cases[] = {
        {"interrupt clear, then masked status", [] { I2CMasterIntClear(kBase); }, {W(kIntClear, 1), W(kMasked, 1)}},
        {"slave address for receive", [] { I2CMasterSlaveAddrSet(kBase, 0x68, 1); }, {W(kAddress, 0xD1)}},
        {"slave address for transmit", [] { I2CMasterSlaveAddrSet(kBase, 0x68, 0); }, {W(kAddress, 0xD0)}},
        {"control", [] { I2CMasterControl(kBase, 11); }, {W(kControl, 11)}},
        {"data put", [] { I2CMasterDataPut(kBase, 0xA5); }, {W(kData, 0xA5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus bus(false);
        c.operation();
        // The accesses are compared in order, so the interrupt clear must come before the access
        // to the masked status.
        EXPECT_EQ(bus.log, c.expected);
    }
}

TEST(I2CMasterRegisters, DataGetReturnsTheWholeDataWord)
{
    FakeBus bus(false);
    // A value wider than a byte shows that nothing is cut off here; the handler narrows it when it
    // stores into the buffer.
    bus.values[kData] = 0x1234;
    EXPECT_EQ(I2CMasterDataGet(kBase), 0x1234u);
    EXPECT_EQ(bus.log, std::vector<Access>{R(kData, 0x1234)});
}

// The traffic of one interrupt: the two clear writes, then the step's own.
std::vector<Access> step(std::initializer_list<Access> own)
{
    std::vector<Access> all{W(kIntClear, 1), W(kMasked, 1)};
    all.insert(all.end(), own);
    return all;
}

// What one call of the handler must do: all its bus accesses in order, and the state it leaves for
// the next call.
struct Interrupt {
    std::vector<Access> traffic;
    uint32_t stateAfter;
};

// One transfer from its starting state to its end, with an entry in interrupts for each handler
// call. Scripted reads are used up in order, and a read beyond them returns 0.
struct Walk {
    const char* name;
    uint32_t state;
    std::vector<uint8_t> buffer;  // bytes to send, or the place for received ones
    uint32_t count;
    std::vector<uint32_t> statusReads;
    std::vector<uint32_t> dataReads;
    std::vector<Interrupt> interrupts;
    std::vector<uint8_t> bufferAfter;
    uint32_t bytesMoved;  // how far g_pucData has advanced at the end
};

// One poll of the slave: 0x68 shifted with the receive bit, then the command. The type is deduced
// as an initializer list, whose elements live as long as this constant, so step() can take it at
// any time.
const auto kPoll = {W(kAddress, 0xD1), W(kControl, 7)};

// Sets the driver's globals, calls the handler once per expected interrupt, then checks the
// buffer, pointer and count together.
void run(const Walk& w)
{
    SCOPED_TRACE(w.name);
    FakeBus bus(false);
    for (const uint32_t s : w.statusReads) bus.scripted[kControl].push_back(s);
    for (const uint32_t d : w.dataReads) bus.scripted[kData].push_back(d);
    // The buffer is exactly as long as the transfer may use: any access
    // beyond it is caught by the address sanitizer.
    std::vector<uint8_t> buffer = w.buffer;
    // An empty vector's data() need not be null, so null is chosen explicitly. A handler that
    // touches the buffer without a byte to move would then fault.
    uint8_t* const start = buffer.empty() ? nullptr : buffer.data();
    g_pucData = start;
    g_ulCount = w.count;
    g_ulState = w.state;
    g_ulBaseAddr = 0x68;
    for (size_t i = 0; i < w.interrupts.size(); ++i) {
        SCOPED_TRACE("interrupt " + std::to_string(i + 1));
        // Cleared before each call, so the traffic compared below belongs to this interrupt alone.
        bus.log.clear();
        I2CIntHandler();
        EXPECT_EQ(bus.log, w.interrupts[i].traffic);
        EXPECT_EQ(g_ulState, w.interrupts[i].stateAfter);
    }
    EXPECT_EQ(buffer, w.bufferAfter);
    // Pointer and count must move together: each byte advances one and lowers the other.
    EXPECT_EQ(g_pucData, start == nullptr ? nullptr : start + w.bytesMoved);
    EXPECT_EQ(g_ulCount, w.count - w.bytesMoved);
    // The globals outlive this function but the buffer does not, so the pointer must not be left
    // aimed at it.
    g_pucData = nullptr;
    g_ulCount = 0;
    g_ulState = 0;
}

TEST(I2CIntHandler, WritesSendInBufferOrderThenPollUntilTheSlaveAnswers)
{
    // In the first walk state 1 repeats while more than one byte would remain, and state 2 sends
    // the last byte with command 5. State 4 starts a poll; state 3 repeats it while the status is
    // 0x06 and ends on 0x00. In the second walk 0x07 has bit 0 set, so it counts as no error and
    // ends the polling. The byte read at the end is dropped: the buffer stays as it was.
    const Walk walks[] = {
        {"three-byte write from state 1, two refused polls", 1, {0x11, 0x22, 0x33}, 3,
         {0x06, 0x06, 0x00}, {0x99},
         {{step({W(kData, 0x11), W(kControl, 1)}), 1},
          {step({W(kData, 0x22), W(kControl, 1)}), 2},
          {step({W(kData, 0x33), W(kControl, 5)}), 4},
          {step(kPoll), 3},
          {step({R(kControl, 0x06), W(kAddress, 0xD1), W(kControl, 7)}), 3},
          {step({R(kControl, 0x06), W(kAddress, 0xD1), W(kControl, 7)}), 3},
          {step({R(kControl, 0x00), R(kData, 0x99)}), 0}},
         {0x11, 0x22, 0x33}, 3},
        {"one-byte write from state 2, poll ends while busy", 2, {0x5A}, 1, {0x07}, {0x00},
         {{step({W(kData, 0x5A), W(kControl, 5)}), 4},
          {step(kPoll), 3},
          {step({R(kControl, 0x07), R(kData, 0x00)}), 0}},
         {0x5A}, 1},
    };
    for (const Walk& w : walks) run(w);
}

TEST(I2CIntHandler, ReadsStoreEachByteAndEndIdle)
{
    // The buffers start as 0xEE, so a byte that was never stored shows. 0x1C3 is stored as 0xC3,
    // its low byte. In the longer read, state 7 continues with command 9 until two bytes are left,
    // state 8 takes the next with command 5, and state 9 stores the last without a further
    // command.
    const Walk walks[] = {
        {"one-byte read from state 5", 5, {0xEE}, 1, {}, {0x1C3},
         {{step(kPoll), 9}, {step({R(kData, 0x1C3)}), 0}},
         {0xC3}, 1},
        {"four-byte read from state 6", 6, {0xEE, 0xEE, 0xEE, 0xEE}, 4, {}, {0x01, 0x02, 0x03, 0x04},
         {{step({W(kAddress, 0xD1), W(kControl, 11)}), 7},
          {step({R(kData, 0x01), W(kControl, 9)}), 7},
          {step({R(kData, 0x02), W(kControl, 9)}), 8},
          {step({R(kData, 0x03), W(kControl, 5)}), 9},
          {step({R(kData, 0x04)}), 0}},
         {0x01, 0x02, 0x03, 0x04}, 4},
    };
    for (const Walk& w : walks) run(w);
}

TEST(I2CIntHandler, IdleAndUnknownStatesOnlyClearTheInterrupt)
{
    for (const uint32_t state : {0u, 10u, 0xFFFFFFFFu}) {
        // A byte is on offer with count 1, yet pointer, count and state must all stay put. The
        // states cover idle, the first value above those in use, and the largest 32-bit value.
        const Walk w{"state", state, {0xEE}, 1, {}, {}, {{step({}), state}}, {0xEE}, 0};
        run(w);
    }
}

// A loop state entered with a count its loop cannot end on takes the step of
// the state its loop ends in; a byte step with no byte left ends untouched.
TEST(I2CIntHandler, ShortCountsNeverMovePastTheirBytes)
{
    // State 6 with two bytes goes from 7 straight to 9, since the first byte stored leaves only
    // one. State 6 with one byte behaves as state 5 does. The cases with no byte use a null
    // pointer and count 0, so a decrement would wrap the count and fail the check.
    const Walk walks[] = {
        {"state 1 with one byte sends it as the last", 1, {0x11}, 1, {0x00}, {0x00},
         {{step({W(kData, 0x11), W(kControl, 5)}), 4}, {step(kPoll), 3}, {step({R(kControl, 0), R(kData, 0)}), 0}},
         {0x11}, 1},
        {"state 1 with no byte ends", 1, {}, 0, {}, {}, {{step({}), 0}}, {}, 0},
        {"state 2 with no byte ends", 2, {}, 0, {}, {}, {{step({}), 0}}, {}, 0},
        {"state 6 with two bytes reads both", 6, {0xEE, 0xEE}, 2, {}, {0x01, 0x02},
         {{step({W(kAddress, 0xD1), W(kControl, 11)}), 7},
          {step({R(kData, 0x01), W(kControl, 5)}), 9},
          {step({R(kData, 0x02)}), 0}},
         {0x01, 0x02}, 2},
        {"state 6 with one byte reads it alone", 6, {0xEE}, 1, {}, {0x01},
         {{step(kPoll), 9}, {step({R(kData, 0x01)}), 0}},
         {0x01}, 1},
        {"state 7 with one byte stores it and ends", 7, {0xEE}, 1, {}, {0x01},
         {{step({R(kData, 0x01)}), 0}},
         {0x01}, 1},
        {"state 9 with no byte ends", 9, {}, 0, {}, {}, {{step({}), 0}}, {}, 0},
    };
    for (const Walk& w : walks) run(w);
}

TEST(I2CIntHandler, PollsAddressTheLowByteOfTheSlaveAddress)
{
    FakeBus bus(false);
    // Only 0x50 may count: shifted left with the receive bit it gives 0xA1, and none of the upper
    // bytes may reach the register.
    g_ulBaseAddr = 0x12345650;
    g_ulState = 4;
    I2CIntHandler();
    EXPECT_EQ(bus.log, step({W(kAddress, 0xA1), W(kControl, 7)}));
    // The globals are shared by all tests in this program, so they are put back to the values
    // run() leaves.
    g_ulBaseAddr = 0x68;
    g_ulState = 0;
}

}  // namespace
