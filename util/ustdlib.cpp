// Module ustdlib: the compact formatter.

#include "panel/ustdlib.h"

#include <string.h>

// Each conversion fetches one promoted argument word of 32 bits; pointers are
// fetched as pointers, whatever their width.
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4, "argument words are 32 bits");

namespace {

// Largest numeric fill that is written; a longer one is dropped whole.
constexpr uint32_t kMaxFill = 65534;

// The output: stores what the room allows and counts everything, stored or
// not. Counts wrap as unsigned; the caller sees them as signed.
struct Output {
    char* position;
    uint32_t room;
    uint32_t count;

    void put(char c)
    {
        if (room != 0) {
            *position++ = c;
            --room;
        }
        ++count;
    }

    void put(const char* text, uint32_t length)
    {
        const uint32_t stored = length < room ? length : room;
        if (stored != 0) memcpy(position, text, stored);
        position += stored;
        room -= stored;
        count += length;
    }

    void fill(char c, uint32_t length)
    {
        const uint32_t stored = length < room ? length : room;
        if (stored != 0) memset(position, c, stored);
        position += stored;
        room -= stored;
        count += length;
    }
};

// Right-aligned number. Digits come from the place value of the leading digit
// down, so no digit buffer is needed; uintptr_t holds a pointer as well as
// any 32-bit magnitude.
void putNumber(Output& out, uintptr_t magnitude, uintptr_t base, bool negative, uint32_t width, char fillChar)
{
    uintptr_t place = 1;
    uint32_t digits = 1;
    for (;;) {
        const uintptr_t next = place * base;
        if (next / base != place || next > magnitude) break;
        place = next;
        ++digits;
    }

    const uint32_t sign = negative ? 1u : 0u;
    const uint32_t fill = width - digits - sign;
    const bool filled = fill - 1u < kMaxFill;  // 1 .. 65534; "0 or below" wraps above
    if (fillChar == '0') {
        if (negative) out.put('-');
        if (filled) out.fill('0', fill);
    } else {
        if (filled) out.fill(' ', fill);
        if (negative) out.put('-');
    }

    for (; place != 0; place /= base) out.put(g_pcHex[(magnitude / place) % base]);
}

// Left-aligned string: the fill follows it and never cuts it.
void putString(Output& out, const char* text, uint32_t width)
{
    const uint32_t length = static_cast<uint32_t>(strlen(text));
    out.put(text, length);
    if (width > length) out.fill(' ', width - length);
}

}  // namespace

extern "C" {

constinit const char* const g_pcHex = "0123456789ABCDEF";

int32_t uvsnprintf(char* buffer, uint32_t size, const char* format, va_list args)
{
    Output out{buffer, size != 0 ? size - 1u : 0u, 0};

    while (*format != '\0') {
        const char* run = format;
        while (*format != '\0' && *format != '%') ++format;
        out.put(run, static_cast<uint32_t>(format - run));
        if (*format == '\0') break;

        ++format;  // past the '%'
        uint32_t width = 0;
        char fillChar = ' ';
        for (; *format >= '0' && *format <= '9'; ++format) {
            if (*format == '0' && width == 0) fillChar = '0';
            width = width * 10u + static_cast<uint32_t>(*format - '0');
        }

        const char conversion = *format;
        if (conversion == '\0') break;  // the format ended inside a specification
        ++format;

        switch (conversion) {
        case 'c':
            out.put(static_cast<char>(va_arg(args, unsigned int) & 0xFFu));
            break;
        case 'd': {
            const int value = va_arg(args, int);
            const uint32_t bits = static_cast<uint32_t>(value);
            const bool negative = value < 0;
            putNumber(out, negative ? 0u - bits : bits, 10, negative, width, fillChar);
            break;
        }
        case 'u':
            putNumber(out, va_arg(args, unsigned int), 10, false, width, fillChar);
            break;
        case 'x':
        case 'X':
            putNumber(out, va_arg(args, unsigned int), 16, false, width, fillChar);
            break;
        case 'p':
            putNumber(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, width, fillChar);
            break;
        case 's':
            putString(out, va_arg(args, const char*), width);
            break;
        case '%':
            out.put('%');
            break;
        default:
            out.put("ERROR", 5);
            break;
        }
    }

    if (size != 0) *out.position = '\0';
    return static_cast<int32_t>(out.count);
}

int32_t usprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t count = uvsnprintf(buffer, 0xFFFF, format, args);
    va_end(args);
    return count;
}

}  // extern "C"
