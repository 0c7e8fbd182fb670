// Simulated I2C master controller with one slave on its bus: a device at
// 7-bit address 0x68 with 256 byte registers behind a register pointer (the
// first byte of a write sets the pointer; later bytes are stored, and reads
// return bytes, from the pointer on). After a write ends with a stop the
// slave is busy and refuses to be addressed for a set number of attempts.
// Each bus action keeps the controller busy for one byte time, then sets
// the status and raises external interrupt 8.
#pragma once

#include <array>
#include <cstdint>

#include "machine.h"
#include "panel/registers/i2c.h"

namespace sim {

class I2CController : public Peripheral, private StatePart {
public:
    static constexpr uint32_t kBase = i2c::kMasterBase;
    static constexpr uint32_t kSlaveAddress = 0x68;
    static constexpr uint64_t kByteTimeNs = 90'000;  // nine bits at 100 kHz

    // Claims the controller's registers from kBase.
    explicit I2CController(Machine& machine);
    ~I2CController() override;
    I2CController(const I2CController&) = delete;
    I2CController& operator=(const I2CController&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // How many addressing attempts the slave refuses after each write.
    void setBusyAttempts(uint32_t attempts) { busyAttempts_ = attempts; }

    std::array<uint8_t, 256>& slaveRegisters() { return registers_; }
    uint8_t pointer() const { return pointer_; }
    uint32_t refusals() const { return refusals_; }  // addressing attempts refused so far
    uint32_t actions() const { return actions_; }    // bus actions completed so far
    uint32_t ignored() const { return ignored_; }    // commands written while busy

private:
    enum EventKind : uint32_t { kComplete = 1 };

    void complete(uint32_t command);
    void endTransfer();
    // Snapshots: the registers, the slave and the bus action under way, "i2c controller".
    void saveState(StateWriter& out) const override;
    std::function<void()> loadState(StateReader& in) override;
    std::function<void()> eventFor(uint32_t kind, uint64_t arg) override;

    Machine& machine_;
    uint32_t stateOwner_ = 0;
    uint64_t event_ = 0;

    std::array<uint8_t, 256> registers_{};
    uint8_t pointer_ = 0;
    uint32_t busyAttempts_ = 0;
    uint32_t busyLeft_ = 0;
    uint32_t refusals_ = 0;
    uint32_t actions_ = 0;
    uint32_t ignored_ = 0;

    uint32_t slaveAddress_ = 0;  // the slave address register
    uint32_t data_ = 0;
    uint32_t status_ = 0;
    uint32_t rawInterrupt_ = 0;
    bool addressed_ = false;    // the slave acknowledged and the transfer goes on
    bool receiving_ = false;
    bool pointerNext_ = false;  // the next byte written sets the pointer
    bool wroteData_ = false;    // the transfer stored bytes: busy after the stop
};

}  // namespace sim
