// The image's memory layout and where the resident firmware leaves the
// service table's address: what the image is linked for, the host port
// layer and the emulated panel take these from here.
#pragma once

#include <stdint.h>

extern "C" {

enum : uint32_t {
    IMAGE_CODE_BASE = 0x60000000u,
    IMAGE_DATA_BASE = 0x60800000u,
    IMAGE_VECTOR_WORDS = 71,
    IMAGE_STACK_BYTES = 4096,
    SERVICE_TABLE_POINTER = 0x0000182Cu,  // holds the service table's address
};

}  // extern "C"
