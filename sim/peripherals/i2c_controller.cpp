#include "i2c_controller.h"

#include "panel/registers/i2c.h"

namespace sim {

using namespace i2c;

namespace {

bool set(uint32_t command, Command bit) { return (command & uint32_t(bit)) != 0; }

}  // namespace

I2CController::I2CController(Machine& machine) : machine_(machine)
{
    machine.addPeripheral(kBase, kMasterSpan, *this);
}

I2CController::~I2CController()
{
    if (event_ != 0) machine_.cancel(event_);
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
        if (event_ != 0) {
            ++ignored_;
            break;
        }
        status_ = uint32_t(Status::Busy);
        event_ = machine_.schedule(kByteTimeNs, [this, value] { complete(value); });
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
        const bool present = slaveAddress_ >> 1 == kSlaveAddress;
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
    if (set(command, Command::Stop)) endTransfer();
    ++actions_;
    rawInterrupt_ = 1;
    machine_.raiseInterrupt(kMasterIrq);
}

}  // namespace sim
