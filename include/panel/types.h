// Types shared by every subsystem of the panel firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Inclusive rectangle in display coordinates.
struct Rectangle {
    int16_t XMin;
    int16_t YMin;
    int16_t XMax;
    int16_t YMax;
};

}  // extern "C"

// Records shared with the resident firmware keep their 32-bit layout. On the
// host (64-bit pointers) only the field order is kept, so these checks apply
// where pointers are 32 bits wide.
#define PANEL_ASSERT_TARGET_SIZE(type, bytes) \
    static_assert(sizeof(void*) != 4 || sizeof(type) == (bytes), #type " must keep its target size")
#define PANEL_ASSERT_TARGET_OFFSET(type, field, bytes)                  \
    static_assert(sizeof(void*) != 4 || offsetof(type, field) == (bytes), \
                  #type "." #field " must keep its target offset")

PANEL_ASSERT_TARGET_SIZE(Rectangle, 8);
