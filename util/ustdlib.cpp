// Module ustdlib: the compact formatter.

#include "panel/ustdlib.h"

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

    // `length` characters: a copy of `text`, or with `repeat` its first
    // character again and again (fill, whose length may be near 2^32; only
    // what fits is written). One loop for both, copied a byte at a time:
    // the few characters of a number or a label do not pay for the
    // library's memcpy, which would be the only caller's code in the image.
    void put(const char* text, uint32_t length, bool repeat = false)
    {
        const uint32_t stored = length < room ? length : room;
        const uint32_t step = repeat ? 0u : 1u;
        for (uint32_t i = 0; i < stored; ++i) position[i] = text[i * step];
        position += stored;
        room -= stored;
        count += length;
    }
};

// Right-aligned number. Digits come from the place value of the leading digit
// down, so no digit buffer is needed; uintptr_t holds a pointer as well as
// any 32-bit magnitude.
void putNumber(Output& out, uintptr_t magnitude, uint32_t base, bool negative, uint32_t width, const char* fill)
{
    uintptr_t place = 1;
    uint32_t digits = 1;
    for (uintptr_t next; (next = place * base) / base == place && next <= magnitude; place = next) ++digits;

    const uint32_t fillCount = width - digits - (negative ? 1u : 0u);
    const uint32_t filled = fillCount - 1u < kMaxFill ? fillCount : 0;  // 1 .. 65534; "0 or below" wraps above
    // Zeros go between the sign and the digits, spaces before the sign.
    if (*fill == ' ') out.put(fill, filled, true);
    if (negative) out.put('-');
    if (*fill == '0') out.put(fill, filled, true);

    for (; place != 0; place /= base) out.put(g_pcHex[(magnitude / place) % base]);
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
        const char* fill = " ";
        for (; *format >= '0' && *format <= '9'; ++format) {
            if (*format == '0' && width == 0) fill = "0";
            width = width * 10u + static_cast<uint32_t>(*format - '0');
        }

        const char conversion = *format;
        if (conversion == '\0') break;  // the format ended inside a specification
        ++format;

        uintptr_t magnitude;
        uint32_t base = 16;
        bool negative = false;
        switch (conversion) {
        case 'c':
            out.put(static_cast<char>(va_arg(args, unsigned int) & 0xFFu));
            continue;
        case 's': {
            // Left-aligned: the fill follows the string and never cuts it.
            const char* text = va_arg(args, const char*);
            uint32_t length = 0;
            while (text[length] != '\0') ++length;
            out.put(text, length);
            if (width > length) out.put(" ", width - length, true);
            continue;
        }
        case '%':
            out.put('%');
            continue;
        case 'd': {
            const int value = va_arg(args, int);
            negative = value < 0;
            magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            base = 10;
            break;
        }
        case 'u':
            base = 10;
            [[fallthrough]];
        case 'x':
        case 'X':
            magnitude = va_arg(args, unsigned int);
            break;
        case 'p':
            magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            break;
        default:
            out.put("ERROR", 5);
            continue;
        }
        putNumber(out, magnitude, base, negative, width, fill);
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
