// Text drawing against a plain reference: the glyph walk written out step by
// step (every piece of a run through GrLineDrawH on a private context, or one
// DrawPixel), with every glyph of the built-in font and of odd test fonts
// placed on and around each edge of the clip. GrStringDraw's painter has to
// make exactly the reference's driver calls.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "panel/graphics.h"
#include "recording_display.h"
#include "rectangle_compare.h"

namespace {

using capture::DriverCall;
using capture::RecordingDisplay;

// ---- the reference ---------------------------------------------------------

struct Walk {
    GrContext copy;  // Foreground borrowed by each span
    uint32_t foreground, background;
    const uint8_t* glyph;
    uint32_t index = 2, bit = 0;
    int32_t x, y, w, row = 0, column = 0;
    bool opaque, packed;

    bool ended() const { return y + row > copy.Clip.YMax; }

    int32_t bits(bool set)
    {
        int32_t n = 0;
        while (index < glyph[0] && ((glyph[index] >> (7 - bit) & 1u) != 0) == set) {
            ++n;
            if (++bit == 8) {
                bit = 0;
                ++index;
            }
        }
        return n;
    }

    // Draws n pixels in `colour`; false when the glyph has ended.
    bool run(int32_t n, uint32_t colour, bool visible)
    {
        const Rectangle& clip = copy.Clip;
        while (n > 0) {
            if (ended()) return false;
            const bool shown = visible && y + row >= clip.YMin;
            if (n > 1 && column + 1 < w) {
                const int32_t k = std::min(n, w - column);
                if (shown) {
                    copy.Foreground = colour;
                    GrLineDrawH(&copy, x + column, x + column + k - 1, y + row);
                }
                n -= k;
                column += k;
            } else {
                const int32_t px = x + column;
                if (shown && px >= clip.XMin && px <= clip.XMax)
                    copy.Display->DrawPixel(copy.Display->DriverData, px, y + row, colour);
                n -= 1;
                column += 1;
            }
            if (column >= w) {
                column = 0;
                ++row;
            }
        }
        return true;
    }

    void paint()
    {
        while (index < glyph[0]) {
            if (ended()) return;
            int32_t off = 0, on = 0;
            if (packed) {
                off = bits(false);
                on = bits(true);
            } else if (const uint8_t b = glyph[index++]; b != 0) {
                off = b >> 4;
                on = b & 0x0F;
            } else if (index < glyph[0]) {
                const uint8_t k = glyph[index++];
                (k & 0x80 ? on : off) = (k & 0x7F) * 8;
            }
            if (!run(off, background, opaque) || !run(on, foreground, true)) return;
        }
    }
};

void referenceStringDraw(const GrContext* context, const char* text, int32_t x, int32_t y, bool opaque)
{
    const Font* font = context->Font;
    for (; *text != 0; ++text) {
        if (x > context->Clip.XMax) break;
        uint8_t ch = static_cast<uint8_t>(*text);
        if (ch < 0x20 || ch > 0x7E) ch = '.';
        const uint8_t* glyph = font->Data + font->Offsets[ch - 0x20];
        if (x + glyph[1] >= context->Clip.XMin) {
            Walk walk{*context, context->Foreground, context->Background, glyph, 2, 0, x, y, glyph[1], 0, 0,
                      opaque, font->Format == 0};
            walk.paint();
        }
        x += glyph[1];
    }
}

// ---- odd test fonts ---------------------------------------------------------

// Run-encoded glyphs for 'A'..'D': one column with runs over many rows and
// escapes of both kinds; width 0; five columns with runs of 15 that wrap
// rows; two columns.
constexpr std::array<uint8_t, 29> kOddRuns = {
    8,  1, 0x11, 0x23, 0x00, 0x83, 0x00, 0x02,  // 'A'
    4,  0, 0x12, 0x21,                          // 'B'
    7,  5, 0x37, 0xF1, 0x00, 0x81, 0x0F,        // 'C'
    10, 2, 0x01, 0x10, 0x11, 0x02, 0x20, 0x11, 0x00, 0x01  // 'D'
};
// Bit-packed 3 x 4 'X' for 'A', with padding bits; 4 x 2 for 'B'.
constexpr std::array<uint8_t, 7> kOddPacked = {4, 3, 0xA9, 0x50, 3, 4, 0xF9};

Font fontOf(uint8_t format, const uint8_t* data, std::initializer_list<uint16_t> offsets)
{
    Font font{};
    font.Format = format;
    font.Height = 14;
    font.Data = data;
    uint16_t code = 'A' - 0x20;
    for (uint16_t o : offsets) font.Offsets[code++] = o;
    return font;
}

const Font kRunFont = fontOf(1, kOddRuns.data(), {0, 8, 12, 19});
const Font kPackedFont = fontOf(0, kOddPacked.data(), {0, 4});

// ---- the comparison --------------------------------------------------------

struct FontCase {
    const char* what;
    const Font* font;
    std::string characters;
};

class StringDrawReference : public testing::TestWithParam<FontCase> {};

// A small display, reused: the calls are what is compared.
std::vector<DriverCall> draw(bool reference, const Font* font, Rectangle clip, const char* text, int32_t x,
                             int32_t y, bool opaque)
{
    static RecordingDisplay display{100, 120};
    display.clear();
    GrContext context{};
    GrContextInit(&context, display.driver());
    context.Clip = clip;
    GrContextFontSet(&context, font);
    GrContextForegroundSet(&context, 0x000000);
    GrContextBackgroundSet(&context, 0xFFFFFF);
    if (reference)
        referenceStringDraw(&context, text, x, y, opaque);
    else
        GrStringDraw(&context, text, -1, x, y, opaque ? 1u : 0u);
    return display.calls;
}

// Every glyph at every column from wholly left of the clip to wholly right of
// it (with its top rows cut, inside, and its bottom rows cut), and at every
// row from wholly above the clip to wholly below it (cut on the left, inside,
// cut on the right), so that each glyph starts, ends and is cut on each edge.
TEST_P(StringDrawReference, EveryGlyphOnAndAroundEachClipEdgeMakesTheReferenceCalls)
{
    constexpr Rectangle clip = {40, 60, 56, 80};
    const Font* font = GetParam().font;
    for (const char ch : GetParam().characters) {
        const char text[2] = {ch, 0};
        const int32_t w = font->Data[font->Offsets[static_cast<uint8_t>(ch) - 0x20] + 1];
        std::vector<std::pair<int32_t, int32_t>> places;
        for (int32_t x = clip.XMin - w - 1; x <= clip.XMax + 1; ++x)
            for (int32_t y : {clip.YMin - 5, clip.YMin + 2, clip.YMax - 8}) places.emplace_back(x, y);
        for (int32_t y = clip.YMin - 15; y <= clip.YMax + 1; ++y)
            for (int32_t x : {clip.XMin - 3, clip.XMin + 1, clip.XMax - 4}) places.emplace_back(x, y);
        for (const auto& [x, y] : places)
            for (bool opaque : {false, true})
                ASSERT_EQ(draw(false, font, clip, text, x, y, opaque), draw(true, font, clip, text, x, y, opaque))
                    << GetParam().what << " '" << ch << "' at " << x << ", " << y << (opaque ? " opaque" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fonts, StringDrawReference,
    testing::Values(FontCase{"built-in font", &g_sFontCm14,
                             " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                             "abcdefghijklmnopqrstuvwxyz{|}~"},
                    FontCase{"run-encoded, odd runs and widths", &kRunFont, "ABCD"},
                    FontCase{"bit-packed", &kPackedFont, "AB"}),
    [](const testing::TestParamInfo<FontCase>& param) { return "Font" + std::to_string(param.index); });

struct StringCase {
    const char* what;
    Rectangle clip;
    const char* text;
    int32_t x, y;
};

class StringDrawReferenceText : public testing::TestWithParam<StringCase> {};

TEST_P(StringDrawReferenceText, MakesTheReferenceCalls)
{
    const StringCase& c = GetParam();
    for (bool opaque : {false, true})
        EXPECT_EQ(draw(false, &g_sFontCm14, c.clip, c.text, c.x, c.y, opaque),
                  draw(true, &g_sFontCm14, c.clip, c.text, c.x, c.y, opaque))
            << c.what << (opaque ? " opaque" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringDrawReferenceText,
    testing::Values(StringCase{"a label's text inside its clip", {23, 40, 83, 64}, "Year4", 35, 45},
                    StringCase{"digits cut on both sides", {30, 40, 60, 64}, "65535 2026", 20, 45},
                    StringCase{"inverted columns", {50, 50, 40, 60}, "W|W", 30, 48},
                    StringCase{"inverted rows", {0, 60, 319, 50}, "Mg", 30, 48},
                    StringCase{"whole display", {0, 0, 99, 119}, "Second10 ~{|}", 0, 0}),
    [](const testing::TestParamInfo<StringCase>& param) { return "Case" + std::to_string(param.index); });

}  // namespace
