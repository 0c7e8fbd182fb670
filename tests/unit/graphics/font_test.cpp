// The built-in font: header, width table, the two glyphs fixed by the glyph
// format's examples, layout of the glyph data, and where the ink lies.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "glyph_codec.h"
#include "panel/graphics.h"
#include "recording_display.h"

namespace {

// Checks the built-in 14-row font by reading its tables directly and by decoding each glyph into a
// cell of pixels. This table is the independent reference for the advances, indexed by character
// code minus 0x20. The helpers build on one another: glyph finds a record through the offset
// table, glyphBytes copies it, decoded expands it and inkRows finds the rows in use.
constexpr std::array<int, 95> kWidths = {
    6,  2,  5, 10, 7,  12, 11, 3,  4,  4,  6, 10, 3, 4,  2,  6,   // 0x20..0x2F
    7,  6,  7, 6,  7,  7,  7,  7,  7,  7,  2, 2,  2, 10, 5,  5,   // 0x30..0x3F
    10, 10, 8, 9,  9,  10, 8,  10, 9,  4,  6, 10, 8, 11, 10, 9,   // 0x40..0x4F
    8,  9,  10, 8, 10, 10, 10, 14, 10, 10, 8, 3,  6, 3,  4,  2,   // 0x50..0x5F
    3,  8,  8, 6,  8,  6,  5,  7,  8,  4,  4, 7,  4, 11, 8,  7,   // 0x60..0x6F
    8,  8,  6, 6,  6,  8,  7,  10, 8,  7,  6, 7,  14, 5, 5,       // 0x70..0x7E
};

const uint8_t* glyph(int code) { return g_pucCm14Data + g_sFontCm14.Offsets[code - 0x20]; }

// The first byte of a glyph is its length, counting itself, so it gives the end of the copy.
std::vector<uint8_t> glyphBytes(int code) { return {glyph(code), glyph(code) + glyph(code)[0]}; }

fontgen::Cell decoded(int code)
{
    fontgen::Cell cell;
    const std::string problems = fontgen::decodeGlyph(g_sFontCm14, static_cast<uint8_t>(code), 14, cell);
    EXPECT_EQ(problems, "") << "glyph 0x" << std::hex << code;
    return cell;
}

// Rows of the cell that hold foreground pixels: first and last, or -1, -1.
std::pair<int, int> inkRows(const fontgen::Cell& cell)
{
    int first = -1, last = -1;
    for (int y = 0; y < cell.height; ++y)
        for (int x = 0; x < cell.width; ++x)
            if (cell.at(x, y)) {
                // Rows are visited from the top, so first is set once and last keeps moving down.
                // A blank glyph leaves both at -1.
                if (first < 0) first = y;
                last = y;
            }
    return {first, last};
}

TEST(FontCm14, HeaderIsRunEncoded14RowsWithBaseline11)
{
    EXPECT_EQ(g_sFontCm14.Format, 1);
    EXPECT_EQ(g_sFontCm14.MaxWidth, 12);
    EXPECT_EQ(g_sFontCm14.Height, 14);
    EXPECT_EQ(g_sFontCm14.Baseline, 11);
    EXPECT_EQ(g_sFontCm14.Data, g_pucCm14Data);
}

// Each offset must be the previous one plus that glyph's length byte: the space has 5 bytes at
// offset 0, so "!" starts at 5 and, with 12 bytes, the next glyph at 17.
TEST(FontCm14, GlyphsLieBackToBackInCodeOrder)
{
    EXPECT_EQ(g_sFontCm14.Offsets[0], 0);
    for (int i = 0; i + 1 < 95; ++i)
        EXPECT_EQ(g_sFontCm14.Offsets[i + 1], g_sFontCm14.Offsets[i] + g_pucCm14Data[g_sFontCm14.Offsets[i]])
            << "after code 0x" << std::hex << 0x20 + i;
    EXPECT_EQ(g_sFontCm14.Offsets[95], 0) << "0x7F is never used";
}

TEST(FontCm14, EveryAdvanceIsAsTheWidthTable)
{
    GrContext context;
    capture::RecordingDisplay display;
    GrContextInit(&context, display.driver());
    GrContextFontSet(&context, &g_sFontCm14);
    for (int code = 0x20; code <= 0x7E; ++code) {
        const char text[2] = {static_cast<char>(code), 0};
        EXPECT_EQ(glyph(code)[1], kWidths[code - 0x20]) << "'" << text << "'";
        // The length -1 measures up to the terminating zero, so the advance is checked through the
        // drawing library as well as in the raw data.
        EXPECT_EQ(GrStringWidthGet(&context, text, -1), kWidths[code - 0x20]) << "'" << text << "'";
    }
}

TEST(FontCm14, SpaceAndExclamationMarkAreTheFormatsExamples)
{
    EXPECT_EQ(g_sFontCm14.Offsets[0], 0);
    EXPECT_EQ(glyphBytes(' '), (std::vector<uint8_t>{5, 6, 0x00, 0x0A, 0x40}));
    EXPECT_EQ(g_sFontCm14.Offsets[1], 5);
    EXPECT_EQ(glyphBytes('!'),
              (std::vector<uint8_t>{12, 2, 0x01, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x51, 0x70}));
}

TEST(FontCm14, EveryGlyphFillsExactlyItsCell)
{
    for (int code = 0x20; code <= 0x7E; ++code) {
        const fontgen::Cell cell = decoded(code);
        EXPECT_EQ(cell.width, kWidths[code - 0x20]);
    }
}

// The baseline of 11 puts rows 0 to 10 above it. J and Q are left out of the list along with g, j,
// p, q and y. The check on first fails for a glyph without ink, which would otherwise pass the
// limit on last.
TEST(FontCm14, LettersWithoutDescendersStayInRows0To10)
{
    for (char c : std::string("ABCDEFGHIKLMNOPRSTUVWXYZabcdefhiklmnorstuvwxz0123456789!?%&#")) {
        const auto [first, last] = inkRows(decoded(c));
        EXPECT_GE(first, 0) << "'" << c << "' has ink";
        EXPECT_LE(last, 10) << "'" << c << "'";
    }
}

TEST(FontCm14, DescendersReachRow13)
{
    for (char c : std::string("gjpqy")) {
        const auto [first, last] = inkRows(decoded(c));
        EXPECT_LE(first, 10) << "'" << c << "' starts above the baseline";
        // Row 13 is the last of the 14, so these tails use the full height.
        EXPECT_EQ(last, 13) << "'" << c << "'";
    }
}

}  // namespace
