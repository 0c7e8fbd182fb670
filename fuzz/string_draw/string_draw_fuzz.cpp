// GrStringDraw on fonts that fontgen makes: the built-in font, or a font
// that fontgen's run encoder packs from random glyph cells; any text, any
// length limit, opaque or not, at any position under a random clip. The
// font data is copied into a buffer of exactly its size, so that ASan sees
// any read past it. Checked: the driver's contract, every call inside the
// clip, nothing outside the text's cells (their width from
// GrStringWidthGet), and for a packed font every pixel drawn in the colour
// of its glyph's cell (opaque: every pixel of the cells).
//
// Input: font choice and seed, height, position, flags, clip, length limit,
// then the text.

#include <cstring>
#include <memory>
#include <stdexcept>

#include "draw_check.h"
#include "glyph_codec.h"
#include "panel/graphics.h"

namespace {

constexpr int kGlyphs = 95;  // 0x20..0x7E

// The built-in font's data runs to the end of its longest-reaching glyph;
// each glyph starts with its length.
size_t builtInDataSize()
{
    size_t end = 0;
    for (int i = 0; i < kGlyphs; ++i) {
        const size_t offset = g_sFontCm14.Offsets[i];
        end = std::max(end, offset + g_sFontCm14.Data[offset]);
    }
    return end;
}

std::vector<fontgen::Cell> randomCells(uint32_t seed, int height)
{
    std::vector<fontgen::Cell> cells;
    uint32_t state = seed | 1u;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const uint32_t density = next() % 8;
    for (int i = 0; i < kGlyphs; ++i) {
        fontgen::Cell cell(static_cast<int>(1 + next() % 12), height);
        for (uint8_t& p : cell.pixels) p = next() % 8 < density ? 1 : 0;
        cells.push_back(cell);
    }
    return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    FuzzInput in(data, length);
    const bool packed = (in.byte() & 1) != 0;
    const uint32_t seed = in.word32();
    const int height = in.range(1, 16);
    const int32_t x = in.range(-120, fuzz::kWidth + 10);
    const int32_t y = in.range(-20, fuzz::kHeight + 10);
    const bool opaque = (in.byte() & 1) != 0;
    capture::RecordingDisplay display(fuzz::kWidth, fuzz::kHeight);
    GrContext context = fuzz::randomContext(display, in);
    const uint8_t limit = in.byte();
    const std::string text = in.rest();

    std::vector<fontgen::Cell> cells;
    Font font = g_sFontCm14;
    std::vector<uint8_t> fontData(g_sFontCm14.Data, g_sFontCm14.Data + builtInDataSize());
    if (packed) {
        cells = randomCells(seed, height);
        std::vector<std::vector<uint8_t>> glyphs;
        int maxWidth = 0;
        try {
            for (const fontgen::Cell& cell : cells) {
                glyphs.push_back(fontgen::encodeRuns(cell));
                maxWidth = std::max(maxWidth, cell.width);
            }
            const fontgen::FontImage image = fontgen::packFont(
                glyphs, 1, static_cast<uint8_t>(maxWidth), static_cast<uint8_t>(height), static_cast<uint8_t>(height - 1));
            font = image.record();
            fontData = image.data;
        } catch (const std::runtime_error&) {
            return 0;
        }
    }
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[fontData.size()]);
    std::memcpy(exact.get(), fontData.data(), fontData.size());
    font.Data = exact.get();
    context.Font = &font;

    // The text's own copy ends where it does, terminator included.
    const std::unique_ptr<char[]> chars(new char[text.size() + 1]);
    std::memcpy(chars.get(), text.c_str(), text.size() + 1);
    const int32_t count = limit == 0xFF ? -1 : static_cast<int32_t>(limit % (text.size() + 2));

    const int32_t width = GrStringWidthGet(&context, chars.get(), count);
    GrStringDraw(&context, chars.get(), count, x, y, opaque ? 1u : 0u);

    const Rectangle& clip = context.Clip;
    fuzz::checkCallsInsideClip(display, clip);

    // The cell of each screen column: its glyph and column within it.
    std::vector<int> glyphOf(static_cast<size_t>(fuzz::kWidth), -1), columnOf(static_cast<size_t>(fuzz::kWidth), 0);
    int32_t cx = x;
    const size_t shown = count < 0 ? strlen(chars.get()) : std::min(strlen(chars.get()), static_cast<size_t>(count));
    for (size_t i = 0; i < shown; ++i) {
        const auto code = static_cast<uint8_t>(chars[i]);
        const int glyph = code >= 0x20 && code <= 0x7E ? code - 0x20 : '.' - 0x20;
        const int advance = packed ? cells[static_cast<size_t>(glyph)].width : 0;
        for (int c = 0; c < advance; ++c) {
            if (cx + c >= 0 && cx + c < fuzz::kWidth) {
                glyphOf[static_cast<size_t>(cx + c)] = glyph;
                columnOf[static_cast<size_t>(cx + c)] = c;
            }
        }
        cx += advance;
    }
    if (packed) FUZZ_CHECK(cx - x == width);

    for (int32_t py = 0; py < fuzz::kHeight; ++py) {
        for (int32_t px = 0; px < fuzz::kWidth; ++px) {
            const uint32_t got = display.at(px, py);
            const bool inCells = px >= x && px < x + width && py >= y && py < y + font.Height;
            if (!inCells || !fuzz::inClip(clip, px, py)) {
                FUZZ_CHECK(got == capture::RecordingDisplay::unset);
                continue;
            }
            if (!packed) {
                FUZZ_CHECK(got == fuzz::kForeground || got == fuzz::kBackground ||
                           (!opaque && got == capture::RecordingDisplay::unset));
                if (opaque) FUZZ_CHECK(got != capture::RecordingDisplay::unset);
                continue;
            }
            const int glyph = glyphOf[static_cast<size_t>(px)];
            FUZZ_CHECK(glyph >= 0);
            const bool on = cells[static_cast<size_t>(glyph)].at(columnOf[static_cast<size_t>(px)], py - y) != 0;
            const uint32_t expected = on ? fuzz::kForeground : opaque ? fuzz::kBackground : capture::RecordingDisplay::unset;
            FUZZ_CHECK(got == expected);
        }
    }
    return 0;
}
