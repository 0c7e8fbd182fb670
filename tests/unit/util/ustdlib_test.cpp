// The compact formatter: conversions, widths and fill, truncation and counts.

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "panel/ustdlib.h"

namespace {

// Non-zero, so a terminator stored in the wrong place shows up as a change.
constexpr char kUntouched = 0x5A;
// These extra bytes catch writes past the stated size, and they give a buffer of size 0 real
// storage to check.
constexpr size_t kGuard = 16;

// Turns a variable argument list into the va_list that uvsnprintf takes, so that tests can state a
// buffer size, which usprintf has no parameter for.
int32_t format(char* buffer, uint32_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int32_t count = uvsnprintf(buffer, size, fmt, args);
    va_end(args);
    return count;
}

// A buffer of `size` bytes followed by guard bytes that must stay untouched.
struct Buffer {
    std::vector<char> bytes;
    uint32_t size;

    explicit Buffer(uint32_t length) : bytes(length + kGuard, kUntouched), size(length) {}
    char* data() { return bytes.data(); }

    // The stored text, checked to end in the terminator within the size and to
    // leave every byte after the terminator as it was.
    ::testing::AssertionResult holds(const std::string& text) const
    {
        // With size 0 not even a terminator may be stored, so the expected text is ignored and all
        // bytes must be untouched.
        if (size == 0) {
            for (char c : bytes)
                if (c != kUntouched) return ::testing::AssertionFailure() << "size 0 stored a byte";
            return ::testing::AssertionSuccess();
        }
        // A text as long as the buffer would leave no room for the terminator. This check also
        // keeps the indexes below within the vector.
        if (text.size() >= size) return ::testing::AssertionFailure() << "expected text longer than the buffer";
        const std::string stored(bytes.data(), text.size());
        if (stored != text) return ::testing::AssertionFailure() << "stored '" << stored << "'";
        if (bytes[text.size()] != '\0') return ::testing::AssertionFailure() << "no terminator after the text";
        // Covers the unused end of the buffer as well as the guard: for "98" in a size of 3, bytes
        // 3 to 18 are checked.
        for (size_t i = text.size() + 1; i < bytes.size(); ++i)
            if (bytes[i] != kUntouched) return ::testing::AssertionFailure() << "byte " << i << " written";
        return ::testing::AssertionSuccess();
    }
};

// One argument of a formatting case, passed with the type a caller would use.
struct Arg {
    enum Kind { None, Word, Text, Pointer } kind = None;
    unsigned int word = 0;
    const char* text = nullptr;
    uintptr_t pointer = 0;
};
Arg none() { return {}; }
// Taking long long lets a row give INT_MIN or 0xFFFFFFFF without narrowing. The cast then keeps
// the low 32 bits, so -42 is passed as 4294967254.
Arg word(long long value) { return {Arg::Word, static_cast<unsigned int>(value), nullptr, 0}; }
Arg text(const char* value) { return {Arg::Text, 0, value, 0}; }
Arg pointer(uintptr_t value) { return {Arg::Pointer, 0, nullptr, value}; }

// The type of a variable argument is fixed where the call is compiled, so each kind needs its own
// call. The None kind passes nothing, for formats that must not read an argument.
int32_t formatWith(char* buffer, uint32_t size, const char* fmt, const Arg& arg)
{
    switch (arg.kind) {
    case Arg::Word: return format(buffer, size, fmt, arg.word);
    case Arg::Text: return format(buffer, size, fmt, arg.text);
    case Arg::Pointer: return format(buffer, size, fmt, reinterpret_cast<void*>(arg.pointer));
    case Arg::None: break;
    }
    return format(buffer, size, fmt);
}

std::string spaces(size_t n) { return std::string(n, ' '); }

struct Case {
    const char* format;
    uint32_t size;
    Arg arg;
    std::string expected;
    int32_t count;
};

// Larger than the longest expected output, 65536 characters and a terminator, so rows with this
// size are not cut.
constexpr uint32_t kRoomy = 70000;

// The count is the length of the full output, not of the stored text: "%d" of 987 in 3 bytes
// stores "98" and still counts 3. An unknown conversion character ends its conversion at once, so
// "%-5d" gives ERROR for the '-' and then prints "5d" as plain text.
const Case kCases[] = {
    {"%d", kRoomy, word(123), "123", 3},
    {"%d", kRoomy, word(0), "0", 1},
    {"%d", kRoomy, word(INT_MIN), "-2147483648", 11},
    {"%u", kRoomy, word(0xFFFFFFFF), "4294967295", 10},
    {"%x", kRoomy, word(0xFFFFFFFF), "FFFFFFFF", 8},
    {"%x", kRoomy, word(255), "FF", 2},
    {"%08X", kRoomy, word(31), "0000001F", 8},
    {"%p", kRoomy, pointer(4096), "1000", 4},
    {"%5d", kRoomy, word(-42), "  -42", 5},
    {"%05d", kRoomy, word(-42), "-0042", 5},
    {"%010d", kRoomy, word(-123), "-000000123", 10},
    {"%2d", kRoomy, word(-5), "-5", 2},
    {"%3d", kRoomy, word(-5), " -5", 3},
    {"%2d", kRoomy, word(987), "987", 3},
    {"%0d", kRoomy, word(7), "7", 1},
    {"%1d", kRoomy, word(7), "7", 1},
    {"%2d", kRoomy, word(7), " 7", 2},
    {"%10d", kRoomy, word(7), spaces(9) + "7", 10},  // a zero that is not leading fills with spaces
    {"%505d", kRoomy, word(7), spaces(504) + "7", 505},
    {"%65536d", kRoomy, word(12), spaces(65534) + "12", 65536},  // fill of exactly 65534
    {"%65536d", kRoomy, word(1), "1", 1},                        // fill of 65535: none
    {"%4294967298d", kRoomy, word(5), " 5", 2},                  // the width wraps to 2
    {"[%5s]", kRoomy, text("ab"), "[ab   ]", 7},
    {"%3s", kRoomy, text("abcdef"), "abcdef", 6},
    {"%s", kRoomy, text(""), "", 0},
    {"%05s", kRoomy, text("ab"), "ab   ", 5},
    {"%5c", kRoomy, word(65), "A", 1},
    {"%c", kRoomy, word(0x141), "A", 1},
    {"100%%", kRoomy, none(), "100%", 4},
    {"%q", kRoomy, none(), "ERROR", 5},
    {"%q%d", kRoomy, word(7), "ERROR7", 6},  // no argument consumed
    {"%-5d", kRoomy, word(7), "ERROR5d", 7},
    {"%ld", kRoomy, word(7), "ERRORd", 6},
    {"%d", 3, word(987), "98", 3},
    {"%d", 1, word(987), "", 3},
    {"%q", 3, none(), "ER", 5},
    {"%q", 5, none(), "ERRO", 5},
    {"%q", 6, none(), "ERROR", 5},
    {"%5sXYZWVU", 8, text("ab"), "ab   XY", 11},
    {"%d", 1, word(-5), "", 2},
    {"", kRoomy, none(), "", 0},
    {"%d", 0, word(987), "", 3},  // size 0 stores nothing, not even the terminator
    {"abc%", kRoomy, none(), "abc", 3},     // a format ending in '%' stops at its terminator
    {"abc%12", kRoomy, none(), "abc", 3},   // as does one ending in width digits
};

TEST(Formatter, ProducesTheTextAndCountOfEachCase)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("format '") + c.format + "' size " + std::to_string(c.size));
        // A new buffer for each row keeps one row's output from hiding what the next fails to
        // write.
        Buffer buffer(c.size);
        EXPECT_EQ(formatWith(buffer.data(), c.size, c.format, c.arg), c.count);
        EXPECT_TRUE(buffer.holds(c.expected));
    }
}

TEST(Formatter, UsprintfAllowsAtMost65534Characters)
{
    // Room for exactly 65534 characters and the terminator, so one more stored byte would land in
    // the guard.
    Buffer buffer(0xFFFF);
    // The full output is 65534 spaces and then "12". The limit falls just before the digits, so
    // only spaces are stored while the count stays 65536.
    EXPECT_EQ(usprintf(buffer.data(), "%65536d", 12), 65536);
    EXPECT_TRUE(buffer.holds(spaces(65534)));
    Buffer small(8);
    EXPECT_EQ(usprintf(small.data(), "%d|%s", -9, "ok"), 5);
    EXPECT_TRUE(small.holds("-9|ok"));
}

TEST(Formatter, PrintsAPointerAtItsFullWidth)
{
    int object = 0;
    // A real object's address can be wider than 32 bits on a 64-bit host, which the small pointer
    // value in the case table would not show.
    const uintptr_t value = reinterpret_cast<uintptr_t>(&object);
    char expected[32];
    // The cast matches the argument to %llX whatever the width of uintptr_t, and %llX gives
    // capitals without a prefix, as %p does here.
    std::snprintf(expected, sizeof expected, "%llX", static_cast<unsigned long long>(value));
    Buffer buffer(32);
    EXPECT_EQ(format(buffer.data(), 32, "%p", static_cast<void*>(&object)), static_cast<int32_t>(strlen(expected)));
    EXPECT_TRUE(buffer.holds(expected));
}

// Sizes from 0 to past the full length: the stored text is the complete
// output cut at size - 1, and the count is always the full length.
template <typename... A>
void expectTruncationRule(const char* fmt, A... args)
{
    SCOPED_TRACE(std::string("format '") + fmt + "'");
    Buffer full(1000);
    const int32_t length = format(full.data(), 1000, fmt, args...);
    ASSERT_GT(length, 0);
    // Proves that the reference output was not cut itself. A failed ASSERT leaves only this
    // helper, so the caller goes on to its next format.
    ASSERT_LT(length, 1000);
    const std::string complete(full.data(), static_cast<size_t>(length));
    // "%5sXYZWVU" with "ab" has 11 characters, so sizes 0 to 12 are tried: 11 still loses the last
    // character, and 12 is the first to hold everything.
    for (uint32_t size = 0; size <= static_cast<uint32_t>(length) + 1; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        Buffer buffer(size);
        EXPECT_EQ(format(buffer.data(), size, fmt, args...), length);
        // Size 0 is handled apart because size - 1 would wrap around to the largest unsigned
        // value.
        EXPECT_TRUE(buffer.holds(complete.substr(0, size == 0 ? 0 : size - 1)));
    }
}

TEST(Formatter, CutsAtSizeMinusOneAndCountsTheFullLength)
{
    expectTruncationRule("%5sXYZWVU", "ab");
    expectTruncationRule("T=%05d%%, %3x|%8s|%X", -42, 1, "xyz", 0xBEEFu);
    // The unknown %q takes no argument, so INT_MIN belongs to %10d. Its 11 characters exceed the
    // width and get no fill.
    expectTruncationRule("%c%c%u%q%10d", 'o', 'k', 4000000000u, INT_MIN);
}

// Against the C library for the conversions where both agree. Our strings are
// left-aligned, so '%Ns' corresponds to the library's '%-Ns'.
TEST(Formatter, AgreesWithTheCLibrary)
{
    // The fixed seed gives the same trials on every run, so a failure can be repeated.
    std::mt19937 random(20261220);
    // The small 'x' is left out because this formatter prints capitals for it and the library does
    // not.
    const char conversions[] = {'d', 'u', 'X', 's'};
    const char* const words[] = {"", "a", "panel", "0123456789ABCDEFGHIJ"};
    const unsigned int edges[] = {0, 1, 9, 10, 99, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 4294967295u - 9};
    std::vector<char> ours(128);
    std::vector<char> theirs(128);
    for (int trial = 0; trial < 20000; ++trial) {
        const char conversion = conversions[random() % 4];
        // Widths run from 0 to 23, past the longest number (11 characters) and the longest word
        // (20), so fields with and without fill both occur. Width 0 means that no width is
        // written.
        const auto width = static_cast<unsigned>(random() % 24);
        const bool zeroFill = conversion != 's' && random() % 2 == 0;
        // The first 400 trials go through the ten edge values 40 times. Later ones shift a random
        // word right by 0 to 31 bits, so short numbers turn up as well as long ones.
        const unsigned int value = trial < 400 ? edges[trial % 10] : static_cast<unsigned int>(random() >> (random() % 32));
        const char* word = words[random() % 4];
        // The longest output is 25 characters with its brackets, so sizes from 0 to 39 give both
        // cut and complete results, and stay within the 128-byte buffers.
        const uint32_t size = static_cast<uint32_t>(random() % 40);

        std::string widthText = width == 0 ? "" : std::to_string(width);
        // The brackets show where the fill begins and ends. Width 5 with zero fill and 'd' gives
        // "<%05d>" on both sides; with 's' this side gets "<%5s>" and the library "<%-5s>".
        const std::string fmtOurs = std::string("<%") + (zeroFill ? "0" : "") + widthText + conversion + ">";
        const std::string fmtTheirs =
            std::string("<%") + (conversion == 's' ? "-" : zeroFill ? "0" : "") + widthText + conversion + ">";

        int32_t countOurs;
        int countTheirs;
        if (conversion == 's') {
            countOurs = format(ours.data(), size, fmtOurs.c_str(), word);
            countTheirs = std::snprintf(theirs.data(), size, fmtTheirs.c_str(), word);
        } else if (conversion == 'd') {
            countOurs = format(ours.data(), size, fmtOurs.c_str(), static_cast<int>(value));
            countTheirs = std::snprintf(theirs.data(), size, fmtTheirs.c_str(), static_cast<int>(value));
        } else {
            countOurs = format(ours.data(), size, fmtOurs.c_str(), value);
            countTheirs = std::snprintf(theirs.data(), size, fmtTheirs.c_str(), value);
        }
        // ASSERT ends the test at the first difference instead of reporting up to 20000 of them.
        ASSERT_EQ(countOurs, countTheirs) << fmtOurs << " of " << value << " / '" << word << "' size " << size;
        // With size 0 neither side stores anything, so the buffers still hold the text of earlier
        // trials and only the counts can be compared.
        if (size != 0) {
            ASSERT_STREQ(ours.data(), theirs.data()) << fmtOurs << " of " << value << " / '" << word << "' size " << size;
        }
    }
}

}  // namespace
