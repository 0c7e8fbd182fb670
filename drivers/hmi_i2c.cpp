// I2C transfer handler: one bus action per controller interrupt, walking a
// write (with acknowledge polling), a one-byte read or a burst read back to
// idle.

#include "panel/drivers.h"
#include "panel/registers/i2c.h"

using namespace i2c;

extern "C" {

constinit uint32_t g_ulState = 0;
constinit uint8_t* g_pucData = nullptr;
constinit uint32_t g_ulCount = 0;
constinit uint32_t g_ulBaseAddr = 0x68;

}  // extern "C"

namespace {

enum : uint32_t {
    kIdle = 0,
    kSend = 1,
    kSendLast = 2,
    kPollResult = 3,
    kPoll = 4,
    kReadOne = 5,
    kReadBurst = 6,
    kReceive = 7,
    kReceiveNextToLast = 8,
    kReceiveLast = 9,
};

void command(Command c) { I2CMasterControl(I2C_MASTER_BASE, uint32_t(c)); }

void addressForReceive() { I2CMasterSlaveAddrSet(I2C_MASTER_BASE, static_cast<uint8_t>(g_ulBaseAddr), 1); }

void sendByte()
{
    I2CMasterDataPut(I2C_MASTER_BASE, *g_pucData++);
    --g_ulCount;
}

void receiveByte()
{
    *g_pucData++ = static_cast<uint8_t>(I2CMasterDataGet(I2C_MASTER_BASE));
    --g_ulCount;
}

// A loop state entered with fewer bytes than its loop needs to end would run
// past the buffer: it takes the step of the state its loop ends in instead,
// and a byte step with no byte left ends the transfer untouched.
uint32_t stateForCount(uint32_t state, uint32_t count)
{
    switch (state) {
    case kSend:
        return count >= 2 ? kSend : stateForCount(kSendLast, count);
    case kSendLast:
        return count >= 1 ? kSendLast : kIdle;
    case kReadBurst:
        return count >= 2 ? kReadBurst : kReadOne;
    case kReceive:
        return count >= 3 ? kReceive : stateForCount(kReceiveNextToLast, count);
    case kReceiveNextToLast:
        return count >= 2 ? kReceiveNextToLast : stateForCount(kReceiveLast, count);
    case kReceiveLast:
        return count >= 1 ? kReceiveLast : kIdle;
    default:
        return state;
    }
}

// Start, address, one byte without acknowledge, stop.
void singleReceive()
{
    addressForReceive();
    command(kSingleReceive);
}

// Carries out the state's step; returns the next state.
uint32_t step(uint32_t state)
{
    switch (state) {
    case kSend:
        sendByte();
        command(kSendNext);
        return g_ulCount == 1 ? kSendLast : kSend;
    case kSendLast:
        sendByte();
        command(kLastByte);
        return kPoll;
    case kPollResult:
        // An error means the slave is still busy with the write.
        if (I2CMasterErr(I2C_MASTER_BASE) != 0) return step(kPoll);
        I2CMasterDataGet(I2C_MASTER_BASE);
        return kIdle;
    case kPoll:
        singleReceive();
        return kPollResult;
    case kReadOne:
        singleReceive();
        return kReceiveLast;
    case kReadBurst:
        addressForReceive();
        command(kBurstReceiveStart);
        return kReceive;
    case kReceive:
        receiveByte();
        command(kReceiveNext);
        return g_ulCount == 2 ? kReceiveNextToLast : kReceive;
    case kReceiveNextToLast:
        receiveByte();
        command(kLastByte);
        return kReceiveLast;
    case kReceiveLast:
        receiveByte();
        return kIdle;
    default:
        return kIdle;
    }
}

}  // namespace

extern "C" void I2CIntHandler(void)
{
    I2CMasterIntClear(I2C_MASTER_BASE);
    if (g_ulState == kIdle || g_ulState > kReceiveLast) return;
    g_ulState = step(stateForCount(g_ulState, g_ulCount));
}
