// Start-up: the reset entry, the entry module and the image's memory layout.
#pragma once

#include "panel/types.h"

extern "C" {

enum : uint32_t {
    IMAGE_CODE_BASE = 0x60000000u,
    IMAGE_DATA_BASE = 0x60800000u,
    IMAGE_VECTOR_WORDS = 71,
    IMAGE_STACK_BYTES = 4096,
    SERVICE_TABLE_POINTER = 0x0000182Cu,  // holds the service table's address
};

void ResetISR(void);
void SysTickIntHandler(void);

}  // extern "C"

// The application's start; returns 0. (main takes no linkage specification.)
int main(void);
