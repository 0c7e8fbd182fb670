// Text: measuring, glyph selection, lengths, opaque and transparent drawing,
// clipping, and both glyph formats.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "panel/graphics.h"
#include "recording_display.h"
#include "rectangle_compare.h"

namespace {

using capture::DriverCall;
using capture::lineH;
using capture::pixel;
using capture::RecordingDisplay;
using Calls = std::vector<DriverCall>;

// Measures and draws text through a context on a recording display, then checks either the exact
// driver calls or the pixels they left behind. Text supplies the display, font, clip and the two
// colours, and a test makes a second one when it needs a drawing to compare with. The early tests
// use the built-in font for advances, character replacement, lengths and clipping. The later ones
// build tiny fonts from a few bytes, so that each run of pixels can be worked out by hand from the
// glyph data.
constexpr uint32_t kText = 0x000000, kPaper = 0xFFFFFF;
// Recorded calls and pixels hold native colours, so expectations are converted once here and the
// context is given the unconverted values.
const uint32_t kFg = RecordingDisplay::native(kText);
const uint32_t kBg = RecordingDisplay::native(kPaper);

// The font is passed by pointer and is still needed when drawing, so tests with a local font
// declare it before the Text that uses it.
struct Text {
    RecordingDisplay display{320, 240};
    GrContext context{};
    explicit Text(const Font* font = &g_sFontCm14, Rectangle clip = {0, 0, 319, 239})
    {
        GrContextInit(&context, display.driver());
        context.Clip = clip;
        GrContextFontSet(&context, font);
        GrContextForegroundSet(&context, kText);
        GrContextBackgroundSet(&context, kPaper);
    }
    // A length of -1 means up to the zero byte. Zero is a real length and selects no characters.
    int32_t width(const char* s, int32_t length = -1) { return GrStringWidthGet(&context, s, length); }
    void draw(const char* s, int32_t x, int32_t y, bool opaque, int32_t length = -1)
    {
        GrStringDraw(&context, s, length, x, y, opaque ? 1u : 0u);
    }
};

// ---- measuring -------------------------------------------------------------

struct WidthCase {
    const char* what;
    std::string text;
    int32_t length;
    // Sum of the advances in pixels. It is written as a sum where the parts matter: 10 + 6 + 8 for
    // the first three letters of "Year4".
    int32_t expected;
};

class StringWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(StringWidth, AddsTheAdvancesOfTheSelectedGlyphs)
{
    Text t;
    EXPECT_EQ(t.width(GetParam().text.c_str(), GetParam().length), GetParam().expected) << GetParam().what;
    // Measuring must not touch the display.
    EXPECT_TRUE(t.display.calls.empty());
}

// Codes outside 0x20..0x7E count as '.', which is 2 wide. The bytes 0xB0 and 0xFF are negative
// where char is signed, so they fit the glyph range check only when treated as unsigned. 0x7F is
// the first code past the last glyph. A length of 40 on "Ye" still stops at the zero byte and
// gives 10 + 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringWidth,
    testing::Values(WidthCase{"a label", "Year4", -1, 37},
                    WidthCase{"digits: 7 each, 1 and 3 are 6", "0123456789", -1, 8 * 7 + 2 * 6},
                    WidthCase{"a negative number", "-12", -1, 4 + 6 + 7},
                    WidthCase{"tab as '.'", "\t", -1, 2},
                    WidthCase{"newline as '.'", "\n", -1, 2},
                    WidthCase{"byte 0xB0 as '.'", "\xB0", -1, 2},
                    WidthCase{"byte 0x7F as '.'", "\x7F", -1, 2},
                    WidthCase{"byte 0xFF as '.'", "\xFF", -1, 2},
                    WidthCase{"length 0", "Year4", 0, 0},
                    WidthCase{"length 3 stops early", "Year4", 3, 10 + 6 + 8},
                    WidthCase{"length beyond the zero byte", "Ye", 40, 16},
                    WidthCase{"empty text", "", -1, 0}),
    [](const testing::TestParamInfo<WidthCase>& param) { return "Case" + std::to_string(param.index); });

// ---- drawing: call lists ---------------------------------------------------

TEST(StringDraw, OpaqueSpaceIsFifteenBackgroundSpansAndNoPixel)
{
    Text t;
    t.draw(" ", 10, 20, true);
    Calls expected;
    // The space is 6 wide and 14 rows high. Its first run covers 13 full rows plus two pixels, and
    // the second covers the remaining four. Neighbouring runs of one colour are not merged, which
    // makes 13 + 2 = 15 calls.
    for (int row = 0; row <= 12; ++row) expected.push_back(lineH(10, 15, 20 + row, kBg));
    expected.push_back(lineH(10, 11, 33, kBg));  // the two runs meet in row 13
    expected.push_back(lineH(12, 15, 33, kBg));
    EXPECT_EQ(t.display.calls, expected);
}

// In transparent mode background runs only move the position forward, so a glyph without
// foreground produces nothing.
TEST(StringDraw, TransparentSpaceMakesNoDriverCall)
{
    Text t;
    t.draw(" ", 10, 20, false);
    EXPECT_TRUE(t.display.calls.empty());
}

// '!' is 2 wide, so its stem alternates one foreground and one background pixel. A piece of a run
// that covers a single pixel goes to DrawPixel, and a longer piece within a row becomes a span.
TEST(StringDraw, LonePixelsGoThroughDrawPixelAndRowRunsThroughSpans)
{
    Text t;
    t.draw("!", 0, 0, true);
    Calls expected;
    for (int row = 0; row <= 6; ++row) {
        expected.push_back(pixel(0, row, kFg));
        expected.push_back(pixel(1, row, kBg));
    }
    expected.push_back(pixel(0, 7, kFg));
    expected.push_back(pixel(1, 7, kBg));  // a run of 5 split at the row's end
    // The run of 5 began with the lone pixel at column 1 of row 7; the other four fill rows 8 and
    // 9 as two spans of two.
    expected.push_back(lineH(0, 1, 8, kBg));
    expected.push_back(lineH(0, 1, 9, kBg));
    expected.push_back(pixel(0, 10, kFg));
    expected.push_back(pixel(1, 10, kBg));
    for (int row = 11; row <= 13; ++row) expected.push_back(lineH(0, 1, row, kBg));
    EXPECT_EQ(t.display.calls, expected);
}

TEST(StringDraw, TransparentDrawsOnlyForegroundPixels)
{
    Text t;
    t.draw("!", 5, 5, false);
    Calls expected;
    for (int row = 0; row <= 7; ++row) expected.push_back(pixel(5, 5 + row, kFg));
    // The dot sits in row 10 of the glyph, hence y = 5 + 10. The background rows between stem and
    // dot are skipped but still counted, or the dot would land too high.
    expected.push_back(pixel(5, 15, kFg));
    EXPECT_EQ(t.display.calls, expected);
}

struct SameDrawingCase {
    const char* what;
    std::string text;
    int32_t length;
    // The text that must give identical calls and an identical width when it runs to its own zero
    // byte.
    std::string same;  // drawn with length -1
};

class StringDrawSelection : public testing::TestWithParam<SameDrawingCase> {};

TEST_P(StringDrawSelection, DrawsWhatItMeasures)
{
    Text a, b;
    a.draw(GetParam().text.c_str(), 3, 4, true, GetParam().length);
    b.draw(GetParam().same.c_str(), 3, 4, true);
    EXPECT_EQ(a.display.calls, b.display.calls) << GetParam().what;
    // Measuring and drawing have to agree on which characters they select, or text positioned by
    // its width would be misplaced.
    EXPECT_EQ(a.width(GetParam().text.c_str(), GetParam().length), b.width(GetParam().same.c_str()));
}

// The last case needs the std::string constructor with a length, since the plain one would stop at
// the embedded zero and lose "ar". It shows that the zero byte ends the text even when length
// allows 5 characters.
INSTANTIATE_TEST_SUITE_P(Cases, StringDrawSelection,
                         testing::Values(SameDrawingCase{"control codes and high bytes as '.'", "\t\n\x01\x7F\xB0", -1,
                                                         "....."},
                                         SameDrawingCase{"length 3 stops after three characters", "Year4", 3, "Yea"},
                                         SameDrawingCase{"length 0 draws nothing", "Year4", 0, ""},
                                         SameDrawingCase{"the zero byte ends the text", std::string("Ye\0ar", 5), 5,
                                                         "Ye"}),
                         [](const testing::TestParamInfo<SameDrawingCase>& param) {
                             return "Case" + std::to_string(param.index);
                         });

// Opaque text needs two colours while line drawing takes its colour from Foreground, so any
// switching of that field must not show in the caller's context. The comparison covers the whole
// struct, font and clip included, after one opaque and one transparent call.
TEST(StringDraw, LeavesTheCallersContextUnchanged)
{
    Text t;
    const GrContext before = t.context;
    t.draw("Year4 Month5", 2, 3, true);
    t.draw("Day6", 2, 30, false);
    EXPECT_EQ(std::memcmp(&before, &t.context, sizeof before), 0);
    EXPECT_EQ(t.context.Foreground, kFg);
}

// ---- drawing: clipping -----------------------------------------------------

struct ClipCase {
    const char* what;
    Rectangle clip;
};

// An unclipped drawing serves as the reference, so clipping may only remove pixels and never shift
// or recolour the ones that stay.
class StringDrawClip : public testing::TestWithParam<ClipCase> {};

// "Year4" at (35, 45) covers columns 35..71 and rows 45..58.
TEST_P(StringDrawClip, DrawsExactlyTheUnclippedPixelsInsideTheClip)
{
    Text whole;
    whole.draw("Year4", 35, 45, true);
    const Rectangle clip = GetParam().clip;
    Text clipped(&g_sFontCm14, clip);
    clipped.draw("Year4", 35, 45, true);
    EXPECT_TRUE(clipped.display.violations.empty());
    for (const DriverCall& c : clipped.display.calls) {
        // Brings both kinds of call to one form, columns x1..x2 on row y. A span holds x1, x2, y,
        // while a pixel holds x, y and so begins and ends in the same column.
        const int32_t y = c.kind == DriverCall::LineH ? c.c : c.b;
        const int32_t x1 = c.a, x2 = c.kind == DriverCall::LineH ? c.b : c.a;
        EXPECT_TRUE(x1 >= clip.XMin && x2 <= clip.XMax && y >= clip.YMin && y <= clip.YMax) << c;
    }
    // The window extends past the text on all four sides, so stray pixels next to it are noticed
    // too. Those outside the clip must still be unset, which differs from being painted in the
    // background colour.
    for (int y = 40; y < 70; ++y)
        for (int x = 25; x < 85; ++x) {
            const bool inside = x >= clip.XMin && x <= clip.XMax && y >= clip.YMin && y <= clip.YMax;
            ASSERT_EQ(clipped.display.at(x, y), inside ? whole.display.at(x, y) : RecordingDisplay::unset)
                << GetParam().what << " at " << x << ", " << y;
        }
}

// The glyphs start at columns 35, 45, 51, 59 and 65. A left edge at 48 therefore cuts 'e'
// (45..50), and a right edge at 55 cuts 'a' (51..58). The top and bottom edges at 50 and 52 fall
// inside rows 45..58.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringDrawClip,
    testing::Values(ClipCase{"the canvas label's inner clip", {23, 40, 83, 64}},
                    ClipCase{"left edge inside the second glyph", {48, 0, 319, 239}},
                    ClipCase{"right edge inside the third glyph", {0, 0, 55, 239}},
                    ClipCase{"top edge through the cell", {0, 50, 319, 239}},
                    ClipCase{"bottom edge through the cell", {0, 0, 319, 52}},
                    ClipCase{"all four edges", {40, 47, 60, 55}},
                    ClipCase{"one pixel", {45, 50, 45, 50}}),
    [](const testing::TestParamInfo<ClipCase>& param) { return "Case" + std::to_string(param.index); });

struct NothingCase {
    const char* what;
    Rectangle clip;
    int32_t x, y;
    // Cases that leave this out draw the 37 pixel wide label; the position limits below are worked
    // out for that width.
    const char* text = "Year4";
};

class StringDrawOutside : public testing::TestWithParam<NothingCase> {};

TEST_P(StringDrawOutside, MakesNoDriverCall)
{
    Text t(&g_sFontCm14, GetParam().clip);
    t.draw(GetParam().text, GetParam().x, GetParam().y, true);
    EXPECT_TRUE(t.display.calls.empty()) << GetParam().what;
    EXPECT_TRUE(t.display.violations.empty());
}

// From x = 63 the text ends at column 99, one short of XMin, and from y = 10 its 14 rows end at
// 23. With clip columns 50..40, 'Y' at 40 is not past XMax and 40 + 10 reaches XMin, so
// whole-glyph checks let it through and its runs must be rejected one by one. The last clip is a
// canvas on rows 40..41 after losing a row at top and bottom.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringDrawOutside,
    testing::Values(NothingCase{"starting at XMax + 1", {10, 10, 100, 100}, 101, 20},
                    NothingCase{"ending at XMin - 1 (x + width = XMin)", {100, 10, 200, 100}, 63, 20},
                    NothingCase{"wholly above", {10, 10, 100, 100}, 20, -4},
                    NothingCase{"last row at YMin - 1", {10, 24, 100, 100}, 20, 10},
                    NothingCase{"first row at YMax + 1", {10, 10, 100, 100}, 20, 101},
                    NothingCase{"inverted columns, 'Y' reaching them", {50, 50, 40, 60}, 40, 50},
                    NothingCase{"inverted columns, rows of 'W' spanning them", {50, 50, 40, 60}, 38, 45, "W"},
                    NothingCase{"inverted rows", {0, 60, 319, 50}, 30, 48},
                    NothingCase{"outlined canvas two pixels high", {20, 41, 80, 40}, 30, 34}),
    [](const testing::TestParamInfo<NothingCase>& param) { return "Case" + std::to_string(param.index); });

TEST(StringDraw, CharacterAtXMaxPlusOneEndsTheText)
{
    // 'Y' (10 wide) at 91 ends at 100, the clip's last column; 'e' starts at 101.
    Text whole, clipped(&g_sFontCm14, {0, 0, 100, 239});
    whole.draw("Y", 91, 0, true);
    clipped.draw("Year4", 91, 0, true);
    // Equal lists show both that 'Y' lost nothing at the clip's edge and that no later character
    // made a call.
    EXPECT_EQ(clipped.display.calls, whole.display.calls);
}

// ---- glyph formats ---------------------------------------------------------

// A bit-packed font (Format 0) of one 3 x 4 glyph, 'X', for every code:
//   #.#  .#.  .#.  #.#   = bits 101 010 010 101, then 4 padding bits.
constexpr std::array<uint8_t, 4> kPackedX = {4, 3, 0xA9, 0x50};

// The offsets stay zero, so each code finds the one glyph at the start of data. MaxWidth and
// Height are fixed at 3 and 4 even for glyphs of another size, because the walk takes its row
// width from the glyph's second byte. The font keeps only a pointer, so the array must outlive it.
Font singleGlyphFont(uint8_t format, const uint8_t* data)
{
    Font font{};
    font.Format = format;
    font.MaxWidth = 3;
    font.Height = 4;
    font.Baseline = 4;
    font.Data = data;
    return font;
}

std::vector<std::string> picture(const RecordingDisplay& d, int x0, int y0, int w, int h)
{
    std::vector<std::string> rows;
    for (int y = y0; y < y0 + h; ++y) {
        std::string row;
        for (int x = x0; x < x0 + w; ++x) {
            const uint32_t p = d.at(x, y);
            // A blank marks a pixel in neither colour, which keeps untouched pixels apart from
            // painted background.
            row += p == kFg ? '#' : p == kBg ? '.' : ' ';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(BitPackedGlyphs, DrawEveryBitIncludingThePaddingOfTheLastByte)
{
    const Font font = singleGlyphFont(0, kPackedX.data());
    Text t(&font);
    t.draw("X", 10, 10, true);
    // The four padding bits continue the walk: three in row 4, one in row 5.
    EXPECT_EQ(picture(t.display, 10, 10, 3, 6),
              (std::vector<std::string>{"#.#", ".#.", ".#.", "#.#", "...", ".  "}));
    EXPECT_TRUE(t.display.violations.empty());
}

// The second glyph starts 3 columns to the right, at 13. The padding bits are zeros, so in
// transparent mode they leave the fifth row untouched.
TEST(BitPackedGlyphs, TransparentDrawsTheSetBitsOnly)
{
    const Font font = singleGlyphFont(0, kPackedX.data());
    Text t(&font);
    t.draw("XX", 10, 10, false);
    EXPECT_EQ(picture(t.display, 10, 10, 6, 5), (std::vector<std::string>{"# ## #", " #  # ", " #  # ", "# ## #", "      "}));
}

TEST(BitPackedGlyphs, RunsWithinARowBecomeSpans)
{
    // 4 x 2: "####" "#..#" = 0xF9.
    const std::array<uint8_t, 3> glyph = {3, 4, 0xF9};
    const Font font = singleGlyphFont(0, glyph.data());
    Text t(&font);
    t.draw("A", 0, 0, true);
    // The bits 1111 1001 give a run of five set pixels. It is split at the row's end into a span
    // of four and a single pixel, followed by a span of two and another single pixel.
    EXPECT_EQ(t.display.calls,
              (Calls{lineH(0, 3, 0, kFg), pixel(0, 1, kFg), lineH(1, 2, 1, kBg), pixel(3, 1, kFg)}));
}

// A zero byte announces a count byte: its top bit selects foreground and its low seven bits count
// groups of 8 pixels. 0x82 is thus 2 x 8 foreground pixels, two full rows at width 8.
TEST(RunEncodedGlyphs, EscapesGiveEightPixelsPerCount)
{
    // 8 x 3: 0x00 0x82 = 16 foreground, then 0x00 0x01 = 8 background.
    const std::array<uint8_t, 6> glyph = {6, 8, 0x00, 0x82, 0x00, 0x01};
    const Font font = singleGlyphFont(1, glyph.data());
    Text t(&font);
    t.draw("A", 0, 0, true);
    EXPECT_EQ(t.display.calls, (Calls{lineH(0, 7, 0, kFg), lineH(0, 7, 1, kFg), lineH(0, 7, 2, kBg)}));
}

TEST(RunEncodedGlyphs, AnEscapeCutOffByTheLengthByteEndsTheGlyph)
{
    // The last byte is an escape whose count would lie past the glyph.
    const std::array<uint8_t, 4> glyph = {4, 2, 0x02, 0x00};
    const Font font = singleGlyphFont(1, glyph.data());
    Text t(&font);
    t.draw("A", 0, 0, true);
    EXPECT_EQ(t.display.calls, (Calls{lineH(0, 1, 0, kFg)}));
}

// The cell is not padded to the font's height. The four pixels of 0x13 fill row 0 and one pixel of
// row 1, and the rest keeps what was on the display, even in opaque mode.
TEST(RunEncodedGlyphs, DataEndingBeforeTheCellLeavesTheRestUntouched)
{
    const std::array<uint8_t, 3> glyph = {3, 3, 0x13};  // 1 off, 3 on: row 0 ".##", row 1 "#"
    const Font font = singleGlyphFont(1, glyph.data());
    Text t(&font);
    t.draw("A", 0, 0, true);
    EXPECT_EQ(picture(t.display, 0, 0, 3, 2), (std::vector<std::string>{".##", "#  "}));
}

}  // namespace
