// Minimal images laid out as panel_app (the same linker script and flags),
// for the image-costs benchmark to compare the image's own code with:
//   - crc16_bitwise: the plain bitwise CRC-16/MODBUS, eight shifts a byte;
//   - with REFERENCE_VSNPRINTF, also a call of newlib-nano's vsnprintf, so
//     that the two images differ by exactly what vsnprintf adds.
// The vector table names the functions, which keeps them through the
// link's garbage collection.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

uint32_t crc16_bitwise(const uint8_t* data, uint16_t length)
{
    uint32_t crc = 0xFFFF;
    for (uint16_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return crc;
}

#ifdef REFERENCE_VSNPRINTF
int reference_format(char* buffer, size_t size, const char* format, va_list args)
{
    return vsnprintf(buffer, size, format, args);
}

// vsnprintf links the heap in (a growing buffer's path); this image has none.
void* _sbrk(ptrdiff_t) { return reinterpret_cast<void*>(-1); }
#endif

void ResetISR(void) {}

using Vector = const void*;
__attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[71] = {
    nullptr,
    reinterpret_cast<Vector>(ResetISR),
    reinterpret_cast<Vector>(crc16_bitwise),
#ifdef REFERENCE_VSNPRINTF
    reinterpret_cast<Vector>(reference_format),
#endif
};

}  // extern "C"
