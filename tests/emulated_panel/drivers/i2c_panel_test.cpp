// The I2C transfer handler of the real image on the simulated controller
// and its slave at 0x68. The test begins each transfer as the handler
// expects a starter to: buffer, count and state first, then the first bus
// action.

#include <gtest/gtest.h>

#include <vector>

#include "i2c_controller.h"
#include "panel.h"
#include "panel/registers/i2c.h"

namespace {

// Free memory at the end of the data region, which the image never uses.
constexpr uint32_t kBuffer = sim::kDataBase + sim::kDataSize - 256;

class I2CPanel : public ::testing::Test {
protected:
    void SetUp() override { panel.boot(); }

    void begin(uint32_t state, uint32_t data, uint32_t count)
    {
        panel.write32("g_pucData", data);
        panel.write32("g_ulCount", count);
        panel.write32("g_ulState", state);
    }
    // Address the slave for transmit and send `first` with a burst start.
    void sendFirst(uint8_t first)
    {
        i2c.write(uint32_t(i2c::Reg::SlaveAddress), 4, sim::I2CController::kSlaveAddress << 1);
        i2c.write(uint32_t(i2c::Reg::Data), 4, first);
        i2c.write(uint32_t(i2c::Reg::ControlStatus), 4, uint32_t(i2c::Command::Start | i2c::Command::Run));
    }
    // Lets the bus run until the transfer is idle again, for at most 20 ms.
    void runToIdle()
    {
        for (int i = 0; i < 200 && panel.read32("g_ulState") != 0; ++i) m.idleFor(100'000);
        EXPECT_EQ(panel.read32("g_ulState"), 0u);
    }
    std::vector<uint8_t> bytes(uint32_t address, size_t n)
    {
        std::vector<uint8_t> out(n);
        m.read(address, out.data(), n);
        return out;
    }

    sim::Panel panel{PANEL_APP_ELF};
    sim::Machine& m = panel.machine();
    sim::I2CController i2c{m};
};

TEST_F(I2CPanel, WriteSendsItsBytesThenPollsUntilTheSlaveAcknowledges)
{
    i2c.setBusyAttempts(3);
    const std::vector<uint8_t> data{0xA1, 0xB2, 0xC3};
    m.write(kBuffer, data.data(), data.size());
    begin(1, kBuffer, 3);
    sendFirst(0x10);  // the slave's register pointer

    runToIdle();

    EXPECT_EQ(std::vector<uint8_t>(i2c.slaveRegisters().begin() + 0x10, i2c.slaveRegisters().begin() + 0x13), data);
    EXPECT_EQ(i2c.refusals(), 3u) << "polled through every refusal";
    // Pointer byte, three data bytes, three refused polls and the answered one.
    EXPECT_EQ(i2c.actions(), 8u);
    EXPECT_EQ(i2c.ignored(), 0u) << "no command while the controller was busy";
    EXPECT_EQ(panel.read32("g_ulCount"), 0u);
    EXPECT_EQ(panel.read32("g_pucData"), kBuffer + 3);
}

TEST_F(I2CPanel, BurstReadStoresTheSlavesBytesInOrder)
{
    const std::vector<uint8_t> registers{0x01, 0x02, 0x03, 0x04};
    std::copy(registers.begin(), registers.end(), i2c.slaveRegisters().begin() + 0x20);
    const std::vector<uint8_t> untouched(8, 0xEE);
    m.write(kBuffer, untouched.data(), untouched.size());
    begin(6, kBuffer, 4);
    sendFirst(0x20);  // set the register pointer; state 6 re-addresses for receive

    runToIdle();

    EXPECT_EQ(bytes(kBuffer, 8), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(i2c.pointer(), 0x24);
    EXPECT_EQ(i2c.ignored(), 0u);
    EXPECT_EQ(panel.read32("g_ulCount"), 0u);
    EXPECT_EQ(panel.read32("g_pucData"), kBuffer + 4);
}

}  // namespace
