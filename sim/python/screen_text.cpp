/*
 * Locates a text on a captured screen by comparing pixels. readFont() copies the font record and
 * its glyph data out of the emulated machine's memory. find() draws the text with that copy into
 * an off-screen cell, splits the cell into ink and background pixels, and slides this pattern over
 * the screen. find() needs only the copy, not the panel, so one FontData serves many searches.
 */
#include "python/screen_text.h"

#include <algorithm>

#include "glyph_codec.h"
#include "panel/graphics.h"
#include "recording_display.h"

namespace panelsim::screen_text {

FontData readFont(sim::Panel& panel)
{
    constexpr uint32_t kRecord = 200;  // four bytes, 96 offsets, the data pointer
    const uint32_t at = panel.symbol("g_sFontCm14");
    uint8_t record[kRecord];
    if (!panel.machine().tryRead(at, record, sizeof record))
        throw sim::Error("the image's font record g_sFontCm14 at " + sim::hex(at) + " is not in mapped memory");
    FontData f;
    f.format = record[0];
    f.maxWidth = record[1];
    f.height = record[2];
    f.baseline = record[3];
    uint16_t most = 0;
    for (size_t i = 0; i < 96; ++i) {
        f.offsets[i] = static_cast<uint16_t>(record[4 + 2 * i] | record[5 + 2 * i] << 8);
        most = std::max(most, f.offsets[i]);
    }
    const uint32_t data = static_cast<uint32_t>(record[196] | record[197] << 8 | record[198] << 16 | record[199] << 24);
    // The record gives no length for the glyph data, so the size is the largest offset plus 1024:
    // 5000 gives 6024 bytes, read as 23 blocks of 256 and one of 136.
    f.data.assign(size_t(most) + 1024, 0);
    // As much as is mapped; what is not stays zero.
    for (size_t done = 0; done < f.data.size(); done += 256) {
        const size_t n = std::min<size_t>(256, f.data.size() - done);
        if (!panel.machine().tryRead(data + static_cast<uint32_t>(done), f.data.data() + done, n)) break;
    }
    return f;
}

std::optional<Box> find(const capture::RgbImage& screen, const FontData& font, const std::string& text)
{
    Font record{};
    record.Format = font.format;
    record.MaxWidth = font.maxWidth;
    record.Height = font.height;
    record.Baseline = font.baseline;
    for (size_t i = 0; i < 96; ++i) record.Offsets[i] = font.offsets[i];
    record.Data = font.data.data();

    // This one-pixel display only gives the context a driver, so that the text can be measured
    // before its cell is made.
    capture::RecordingDisplay probe(1, 1);
    GrContext context;
    GrContextInit(&context, probe.driver());
    GrContextFontSet(&context, &record);
    const int32_t width = GrStringWidthGet(&context, text.c_str(), static_cast<int32_t>(text.size()));
    const int height = font.height;
    if (width <= 0 || height <= 0 || width > screen.width || height > screen.height) return std::nullopt;

    capture::RecordingDisplay cell(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    fontgen::drawText(cell, record, text.c_str(), 0, 0, true);
    const uint32_t ink = capture::RecordingDisplay::native(0x000000);
    std::vector<std::pair<int, int>> on, off;
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (cell.at(x, y) == ink) {
                on.emplace_back(x, y);
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    if (on.empty()) return std::nullopt;  // only spaces
    // Only gaps inside the ink's bounds must differ from the ink; the cell's outer margin is not
    // compared.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (cell.at(x, y) != ink) off.emplace_back(x, y);

    for (int y = 0; y + height <= screen.height; ++y)
        for (int x = 0; x + width <= screen.width; ++x) {
            // The screen's pixel under the first ink pixel sets the colour to match, so text of
            // any colour is found.
            const uint32_t colour = screen.at(x + on[0].first, y + on[0].second);
            bool same = true;
            for (const auto& [dx, dy] : on)
                if (screen.at(x + dx, y + dy) != colour) {
                    same = false;
                    break;
                }
            if (!same) continue;
            for (const auto& [dx, dy] : off)
                if (screen.at(x + dx, y + dy) == colour) {
                    same = false;
                    break;
                }
            // The box is the whole text cell, margins included, not the ink's bounds.
            if (same) return Box{x, y, width, height};
        }
    return std::nullopt;
}

}  // namespace panelsim::screen_text
