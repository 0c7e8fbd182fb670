// Board drivers: touch-screen sampler and interrupt-driven I2C master.
#pragma once

#include "panel/registers/i2c.h"
#include "panel/types.h"

extern "C" {

// Touch screen.
typedef void (*tTouchHandlerFn)(uint32_t message, int32_t x, int32_t y);
extern int16_t g_sTouchX;
extern int16_t g_sTouchY;
extern int16_t g_sTouchMin;
extern const int32_t* g_plParmSet;
extern uint8_t g_eDaughterType;
void TouchScreenIntHandler(void);
// Sets the receiver of the pointer messages (null: none). The system itself
// never registers one.
void TouchScreenCallbackSet(tTouchHandlerFn handler);

// I2C master controller.
enum : uint32_t { I2C_MASTER_BASE = i2c::kMasterBase };
void I2CMasterIntClear(uint32_t base);
void I2CMasterSlaveAddrSet(uint32_t base, uint8_t address, uint32_t receive);
void I2CMasterControl(uint32_t base, uint32_t command);
uint32_t I2CMasterErr(uint32_t base);
void I2CMasterDataPut(uint32_t base, uint8_t data);
uint32_t I2CMasterDataGet(uint32_t base);

extern uint32_t g_ulState;
extern uint8_t* g_pucData;
extern uint32_t g_ulCount;
extern uint32_t g_ulBaseAddr;
void I2CIntHandler(void);

}  // extern "C"
