/*
 * Plays an I2C master and its slave on virtual time. A command written to the control register
 * only marks the controller busy and schedules complete, which one byte time later addresses the
 * slave, moves a byte, ends the transfer and raises the interrupt, as far as the command asks. The
 * address and data registers are read at that later moment, not when the command is written.
 */
#include "i2c_controller.h"

#include <algorithm>

#include "panel/registers/i2c.h"

namespace sim {

using namespace i2c;

namespace {

bool set(uint32_t command, Command bit) { return (command & uint32_t(bit)) != 0; }

}  // namespace

I2CController::I2CController(Machine& machine) : machine_(machine)
{
    machine.addPeripheral(kBase, kMasterSpan, *this);
    stateOwner_ = machine.addStatePart("i2c controller", *this);
}

I2CController::~I2CController()
{
    // The scheduled callback holds `this`, so it must not outlive the controller.
    if (event_ != 0) machine_.cancel(event_);
    machine_.removeStatePart(stateOwner_);
}

uint32_t I2CController::read(uint32_t offset, unsigned)
{
    switch (Reg(offset)) {
    case Reg::SlaveAddress:
        return slaveAddress_;
    case Reg::ControlStatus:
        return status_;
    case Reg::Data:
        return data_;
    case Reg::MaskedInterrupt:
        return rawInterrupt_;
    default:
        return 0;
    }
}

void I2CController::write(uint32_t offset, unsigned, uint32_t value)
{
    switch (Reg(offset)) {
    case Reg::SlaveAddress:
        slaveAddress_ = value & 0xFF;
        break;
    case Reg::ControlStatus:
        // A nonzero event_ means an action is under way: the new command is dropped and counted,
        // and the first one goes on.
        if (event_ != 0) {
            ++ignored_;
            break;
        }
        status_ = uint32_t(Status::Busy);
        // The kind and the command go along so that eventFor can build the same callback from
        // plain numbers.
        event_ = machine_.schedule(kByteTimeNs, [this, value] { complete(value); }, {stateOwner_, kComplete, value});
        break;
    case Reg::Data:
        data_ = value & 0xFF;
        break;
    case Reg::InterruptClear:
        if ((value & kIntClear) != 0) rawInterrupt_ = 0;
        break;
    default:
        break;
    }
}

void I2CController::endTransfer()
{
    // Only stored bytes make the slave busy. A write that merely set the pointer, as before a
    // read, does not.
    if (addressed_ && wroteData_) busyLeft_ = busyAttempts_;
    addressed_ = false;
    wroteData_ = false;
}

void I2CController::complete(uint32_t command)
{
    event_ = 0;
    status_ = 0;
    if (set(command, Command::Start)) {
        receiving_ = (slaveAddress_ & 1) != 0;
        // The address sits above the direction bit: 0xD0 writes to slave 0x68 and 0xD1 reads from
        // it.
        const bool present = slaveAddress_ >> 1 == kSlaveAddress;
        // With two busy attempts, the next two starts to this slave are refused and the third is
        // acknowledged.
        const bool refused = present && busyLeft_ > 0;
        if (refused) {
            --busyLeft_;
            ++refusals_;
        }
        addressed_ = present && !refused;
        pointerNext_ = addressed_ && !receiving_;
        wroteData_ = false;
        if (!addressed_) status_ = uint32_t(Status::Error | Status::AddressNack);
    }
    if (set(command, Command::Run) && addressed_) {
        if (receiving_) {
            // The pointer is eight bits wide and wraps from 255 to 0, so it stays within the 256
            // registers.
            data_ = registers_[pointer_++];
        } else if (pointerNext_) {
            pointer_ = uint8_t(data_);
            pointerNext_ = false;
        } else {
            registers_[pointer_++] = uint8_t(data_);
            wroteData_ = true;
        }
    } else if (set(command, Command::Run) && !set(command, Command::Start)) {
        status_ = uint32_t(Status::Error | Status::DataNack);  // no transfer to continue
    }
    // This comes after the byte is moved, so that a byte stored by the same command counts as
    // written.
    if (set(command, Command::Stop)) endTransfer();
    ++actions_;
    rawInterrupt_ = 1;
    machine_.raiseInterrupt(kMasterIrq);
}

std::function<void()> I2CController::eventFor(uint32_t kind, uint64_t arg)
{
    if (kind != kComplete || arg > UINT32_MAX) return {};
    const auto command = uint32_t(arg);
    return [this, command] { complete(command); };
}

void I2CController::saveState(StateWriter& out) const
{
    out.u64(event_);
    out.bytes(registers_);
    out.u8(pointer_);
    // loadState takes these words back by position, so both lists must keep one order.
    for (uint32_t v : {busyAttempts_, busyLeft_, refusals_, actions_, ignored_, slaveAddress_, data_, status_,
                       rawInterrupt_})
        out.u32(v);
    for (bool flag : {addressed_, receiving_, pointerNext_, wroteData_}) out.boolean(flag);
}

std::function<void()> I2CController::loadState(StateReader& in)
{
    const uint64_t event = in.u64();
    std::array<uint8_t, 256> registers;
    const auto saved = in.bytes(registers.size());
    std::copy(saved.begin(), saved.end(), registers.begin());
    const uint8_t pointer = in.u8();
    uint32_t v[9];
    for (uint32_t& word : v) word = in.u32();
    bool flags[4];
    for (bool& flag : flags) flag = in.boolean();
    // Members change only when this function runs, after everything has been read.
    return [=, this] {
        event_ = event;
        registers_ = registers;
        pointer_ = pointer;
        busyAttempts_ = v[0];
        busyLeft_ = v[1];
        refusals_ = v[2];
        actions_ = v[3];
        ignored_ = v[4];
        slaveAddress_ = v[5];
        data_ = v[6];
        status_ = v[7];
        rawInterrupt_ = v[8];
        addressed_ = flags[0];
        receiving_ = flags[1];
        pointerNext_ = flags[2];
        wroteData_ = flags[3];
    };
}

}  // namespace sim
