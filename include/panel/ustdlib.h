// Compact formatter: %c %d %u %x %X %p %s and %%, with width and zero fill.
#pragma once

#include <stdarg.h>

#include "panel/types.h"

extern "C" {

extern const char* const g_pcHex;

// Formats into `buffer` of `size` bytes (terminator included); returns the
// length of the complete output, stored or not.
int32_t uvsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
// uvsnprintf with a size of 0xFFFF.
int32_t usprintf(char* buffer, const char* format, ...);

}  // extern "C"
