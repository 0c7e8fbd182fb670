// Field-bus client: Modbus RTU register read and CRC-16/MODBUS.
#pragma once

#include "panel/types.h"

extern "C" {

// Reads `count` (1..125) registers from `start` of slave `slave` with
// function `function` over the port `handle`. Returns 1 with the values
// stored, 0 on any failure with `values` untouched.
int mrm_ReadAIO(uint32_t handle, int32_t slave, int32_t function, int32_t start, int32_t count,
                uint16_t* values);

// CRC-16/MODBUS of `length` bytes, in the low half of the result.
uint32_t CRC16(const uint8_t* data, uint16_t length);

}  // extern "C"
