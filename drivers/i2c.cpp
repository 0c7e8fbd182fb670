// I2C master controller: thin register operations, each one or two accesses.

#include "panel/drivers.h"
#include "panel/registers/i2c.h"
#include "port.h"

using namespace i2c;

extern "C" {

// Nothing here waits or keeps state: the caller writes the address or data first, then the command
// that uses it, as the I2C interrupt handler does.
void I2CMasterIntClear(uint32_t base)
{
    port_Write32(reg(base, Reg::InterruptClear), kIntClear);
    port_Write32(reg(base, Reg::MaskedInterrupt), kIntClear);
}

void I2CMasterSlaveAddrSet(uint32_t base, uint8_t address, uint32_t receive)
{
    // Bit 0 holds the direction, so receive must be 0 or 1: address 0x68 with receive 1 gives
    // 0xD1.
    port_Write32(reg(base, Reg::SlaveAddress), uint32_t(address) << 1 | receive);
}

void I2CMasterControl(uint32_t base, uint32_t command) { port_Write32(reg(base, Reg::ControlStatus), command); }

uint32_t I2CMasterErr(uint32_t base)
{
    const uint32_t status = port_Read32(reg(base, Reg::ControlStatus));
    // Busy reads as no error, so 0 means success only once the transfer has finished.
    if (has(status, Status::Busy) || !has(status, Status::Error)) return 0;
    return status & uint32_t(kErrorCauses);
}

void I2CMasterDataPut(uint32_t base, uint8_t data) { port_Write32(reg(base, Reg::Data), data); }

uint32_t I2CMasterDataGet(uint32_t base) { return port_Read32(reg(base, Reg::Data)); }

}  // extern "C"
