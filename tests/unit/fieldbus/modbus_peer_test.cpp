// mrm_ReadAIO against a real Modbus RTU slave: libmodbus serving input
// registers on the master side of a pseudo-terminal, the emulated panel's
// serial layer on its other side.

#include <gtest/gtest.h>
#include <modbus.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/fieldbus.h"
#include "panel/services.h"
#include "serial.h"

namespace {

constexpr int kSlave = 1;
constexpr int kServedRegisters = 300;  // input registers 0 .. 299

uint16_t servedValue(int address) { return static_cast<uint16_t>(address * 4099 + 17); }

// The master side of a pseudo-terminal; the panel opens the other side by path.
struct Pty {
    int master = -1;
    std::string peerPath;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            return;
        peerPath = name;
    }
    ~Pty()
    {
        if (master >= 0) close(master);
    }
    bool ok() const { return !peerPath.empty(); }
};

// A libmodbus RTU slave in a thread of its own, on the pseudo-terminal's
// master side. Every wait it makes is bounded by the indication timeout, so
// stopping it always ends.
class ModbusSlave {
public:
    bool start(int fd)
    {
        context_ = modbus_new_rtu("/dev/null", 19200, 'N', 8, 1);
        if (context_ == nullptr) return fail("modbus_new_rtu");
        if (modbus_set_slave(context_, kSlave) != 0 || modbus_set_socket(context_, fd) != 0) return fail("socket");
        if (modbus_set_indication_timeout(context_, 0, 50000) != 0) return fail("indication timeout");
        mapping_ = modbus_mapping_new(0, 0, 0, kServedRegisters);
        if (mapping_ == nullptr) return fail("mapping");
        for (int i = 0; i < kServedRegisters; ++i) mapping_->tab_input_registers[i] = servedValue(i);
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    ~ModbusSlave()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (mapping_ != nullptr) modbus_mapping_free(mapping_);
        if (context_ != nullptr) modbus_free(context_);  // the descriptor is the Pty's
    }

    const std::string& error() const { return error_; }

private:
    void serve()
    {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            const int length = modbus_receive(context_, query);
            if (length > 0) modbus_reply(context_, query, length, mapping_);
        }
    }

    bool fail(const char* what)
    {
        error_ = std::string(what) + ": " + modbus_strerror(errno);
        return false;
    }

    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string error_;
};

// The emulated panel's uart_BinSendCmd: the serial layer's exchange.
class ModbusPeer : public ::testing::Test {
protected:
    static inline ModbusPeer* current = nullptr;

    static uint32_t exchange(uint32_t handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                             uint32_t responseLength)
    {
        const auto x = current->ports.sendCommand(handle, {request, request + requestLength}, responseLength);
        std::copy_n(x.reply.begin(), std::min<size_t>(x.reply.size(), responseLength), response);
        current->lastReply = x.reply;
        return x.ok ? 1 : 0;
    }

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal: " << std::strerror(errno);
        ASSERT_TRUE(slave.start(pty.master)) << slave.error();
        ports.setDevice(1, pty.peerPath);
        ports.setTimeouts(1'000'000'000ull, 50'000'000ull);
        handle = ports.open("COM1,19200,N,8,1");
        ASSERT_NE(handle, 0u) << log.str();
        current = this;
        uart_BinSendCmd = &ModbusPeer::exchange;
    }

    void TearDown() override
    {
        uart_BinSendCmd = nullptr;
        current = nullptr;
    }

    Pty pty;
    ModbusSlave slave;  // declared after the line: stops before the line closes
    std::ostringstream log;
    sim::SerialPorts ports{sim::logTo(log)};
    uint32_t handle = 0;
    std::vector<uint8_t> lastReply;
};

constexpr uint16_t kUntouched = 0xDEAD;

struct Block {
    int32_t start, count;
};

TEST_F(ModbusPeer, ReadsBackTheServedRegisters)
{
    for (const Block& block : {Block{0, 7}, Block{3, 2}, Block{258, 5}, Block{175, 125}, Block{299, 1}}) {
        SCOPED_TRACE("start " + std::to_string(block.start) + " count " + std::to_string(block.count));
        std::vector<uint16_t> values(static_cast<size_t>(block.count), kUntouched);
        ASSERT_EQ(mrm_ReadAIO(handle, kSlave, 4, block.start, block.count, values.data()), 1);
        for (int32_t i = 0; i < block.count; ++i) EXPECT_EQ(values[i], servedValue(block.start + i)) << i;
    }
}

struct Refused {
    int32_t function, start, count;
};

TEST_F(ModbusPeer, GivesZeroForAnExceptionReply)
{
    // Outside the served input registers, across their end, and holding
    // registers, of which none are served.
    for (const Refused& r : {Refused{4, 300, 1}, Refused{4, 295, 10}, Refused{3, 0, 7}}) {
        SCOPED_TRACE("function " + std::to_string(r.function) + " start " + std::to_string(r.start));
        std::vector<uint16_t> values(static_cast<size_t>(r.count), kUntouched);
        EXPECT_EQ(mrm_ReadAIO(handle, kSlave, r.function, r.start, r.count, values.data()), 0);
        EXPECT_EQ(values, std::vector<uint16_t>(static_cast<size_t>(r.count), kUntouched));
        // The slave did answer, with an illegal-data-address exception.
        ASSERT_EQ(lastReply.size(), 5u);
        EXPECT_EQ(lastReply[1], 0x80 | r.function);
        EXPECT_EQ(lastReply[2], MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
}

}  // namespace
