// The compact formatter on any format, buffer size and argument words. Each
// conversion gets an argument of the type it fetches (a word, a pointer, or
// for %s a real string), so the only undefined behaviour left would be the
// formatter's own. Checked: nothing written past `size`, a terminator after
// what was stored, the same count whatever the size, and the stored text the
// prefix of the complete output.
//
// Input: size (2 bytes, little-endian), six argument words (4 bytes each,
// little-endian), the format up to its first zero byte, then the text that
// %s conversions with an odd word print (even words print a fixed string).

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "panel/ustdlib.h"

namespace {

constexpr size_t kMaxArguments = 6;
// The complete output is compared only up to this length; widths reach 4 GiB.
constexpr int32_t kMaxCompared = 1 << 20;

enum class Kind { Word, Pointer, String };

const char* const kFixedText = "Temperature";

struct Call {
    std::string format;
    Kind kinds[kMaxArguments];
    size_t count = 0;
    uint32_t words[kMaxArguments];
    std::string text;
    // At least the length of the complete output. The count is a 32-bit
    // total that wraps on outputs of 2 GiB or more; below that bound it
    // tells where the stored text ends.
    uint64_t bound = 0;
};

// Which argument each conversion fetches, read as the formatter reads the
// format; the format is cut before a conversion that would need one too many.
void plan(Call& call)
{
    const std::string& f = call.format;
    call.bound = f.size();
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            ++i;
            continue;
        }
        const size_t start = i++;
        uint32_t width = 0;  // as the formatter reads it, modulo 2^32
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') width = width * 10 + static_cast<uint32_t>(f[i++] - '0');
        // Fill or padding, then at most a sign and ten digits, "ERROR", or the string.
        call.bound += uint64_t{width} + 16 + std::max(call.text.size(), strlen(kFixedText));
        if (i == f.size()) return;
        Kind kind;
        switch (f[i++]) {
        case 'c':
        case 'd':
        case 'u':
        case 'x':
        case 'X': kind = Kind::Word; break;
        case 'p': kind = Kind::Pointer; break;
        case 's': kind = Kind::String; break;
        default: continue;
        }
        if (call.count == kMaxArguments) {
            call.format.resize(start);
            return;
        }
        call.kinds[call.count++] = kind;
    }
}

int32_t formatInto(char* buffer, uint32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t count = uvsnprintf(buffer, size, format, args);
    va_end(args);
    return count;
}

// Passes the arguments as their conversions fetch them: one instantiation
// per sequence of kinds.
template <typename... Args>
int32_t run(const Call& call, char* buffer, uint32_t size, Args... args)
{
    constexpr size_t i = sizeof...(Args);
    if constexpr (i == kMaxArguments) {
        return formatInto(buffer, size, call.format.c_str(), args...);
    } else {
        if (i == call.count) return formatInto(buffer, size, call.format.c_str(), args...);
        const uint32_t word = call.words[i];
        switch (call.kinds[i]) {
        case Kind::Word: return run(call, buffer, size, args..., static_cast<unsigned int>(word));
        case Kind::Pointer:
            return run(call, buffer, size, args..., reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
        case Kind::String:
            return run(call, buffer, size, args..., (word & 1) != 0 ? call.text.c_str() : kFixedText);
        }
        return 0;
    }
}

uint32_t word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    constexpr size_t kHeader = 2 + 4 * kMaxArguments;
    if (length < kHeader) return 0;
    Call call;
    const uint32_t size = data[0] | static_cast<uint32_t>(data[1]) << 8;
    for (size_t i = 0; i < kMaxArguments; ++i) call.words[i] = word(data + 2 + 4 * i);
    const char* rest = reinterpret_cast<const char*>(data + kHeader);
    const size_t restLength = length - kHeader;
    const size_t formatLength = strnlen(rest, restLength);
    call.format.assign(rest, formatLength);
    if (formatLength < restLength) call.text.assign(rest + formatLength + 1, restLength - formatLength - 1);
    call.text.resize(strlen(call.text.c_str()));
    plan(call);

    // Exactly `size` bytes, so that ASan sees any write past them.
    std::vector<char> sized(size);
    const int32_t count = run(call, sized.data(), size);
    FUZZ_CHECK(run(call, nullptr, 0) == count);
    if (size == 0 || call.bound >= INT32_MAX) return 0;

    const uint32_t stored = static_cast<uint32_t>(count) < size - 1 ? static_cast<uint32_t>(count) : size - 1;
    FUZZ_CHECK(sized[stored] == '\0');
    if (count < 0 || count > kMaxCompared) return 0;
    std::vector<char> whole(static_cast<size_t>(count) + 1);
    FUZZ_CHECK(run(call, whole.data(), static_cast<uint32_t>(whole.size())) == count);
    FUZZ_CHECK(whole[static_cast<size_t>(count)] == '\0');
    FUZZ_CHECK(memcmp(sized.data(), whole.data(), stored) == 0);
    return 0;
}
