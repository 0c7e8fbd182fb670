// I2C master controller registers as typed fields: command bits and status
// bits are distinct types. Shared by the register operations, the transfer
// handler and the emulated panel's controller.
#pragma once

#include <stdint.h>

namespace i2c {

// Offsets from the controller base.
enum class Reg : uint32_t {
    SlaveAddress = 0x00,  // bits 7..1 address, bit 0 receive
    ControlStatus = 0x04,  // write: Command; read: Status
    Data = 0x08,
    MaskedInterrupt = 0x18,
    InterruptClear = 0x1C,
};

constexpr uint32_t reg(uint32_t base, Reg r) { return base + uint32_t(r); }

enum class Command : uint32_t {
    Run = 0x01,
    Start = 0x02,
    Stop = 0x04,
    Ack = 0x08,
};

constexpr Command operator|(Command a, Command b) { return Command(uint32_t(a) | uint32_t(b)); }

// The commands the transfer handler issues.
constexpr Command kSendNext = Command::Run;                                     // 1
constexpr Command kLastByte = Command::Run | Command::Stop;                     // 5
constexpr Command kSingleReceive = Command::Start | Command::Run | Command::Stop;  // 7
constexpr Command kReceiveNext = Command::Run | Command::Ack;                   // 9
constexpr Command kBurstReceiveStart = Command::Start | Command::Run | Command::Ack;  // 11
static_assert(uint32_t(kLastByte) == 5 && uint32_t(kSingleReceive) == 7 && uint32_t(kBurstReceiveStart) == 11);

enum class Status : uint32_t {
    Busy = 0x01,
    Error = 0x02,
    AddressNack = 0x04,
    DataNack = 0x08,
    ArbitrationLost = 0x10,
};

constexpr Status operator|(Status a, Status b) { return Status(uint32_t(a) | uint32_t(b)); }
constexpr bool has(uint32_t status, Status s) { return (status & uint32_t(s)) != 0; }

constexpr Status kErrorCauses = Status::AddressNack | Status::DataNack | Status::ArbitrationLost;  // 0x1C

constexpr uint32_t kIntClear = 1;  // written to the clear and masked status registers

// The controller's registers lie from kMasterBase; its external interrupt.
constexpr uint32_t kMasterBase = 0x40020000;
constexpr uint32_t kMasterIrq = 8;
constexpr uint32_t kMasterSpan = 0x20;

}  // namespace i2c
