/*
 * Builds one RGB picture in memory and saves it as a PNG: the glyphs 0x20 to 0x7E enlarged five
 * times in a grid of 16 columns, then each sample line enlarged three times with an actual-size
 * copy beneath it. The grid is painted from cells that decodeGlyph returns, while the samples are
 * drawn by drawText on a RecordingDisplay and copied across pixel by pixel. The samples are
 * measured and drawn first because the widest one helps to set the size of the picture.
 */
#include "sheet.h"

#include <memory>
#include <stdexcept>

#include "png_file.h"

namespace fontgen {

namespace {

constexpr uint32_t white = 0xFFFFFF, black = 0x000000, cellShade = 0xDDE4F0, baselineMark = 0xE04040;

struct Picture {
    capture::RgbImage image;
    Picture(int w, int h) : image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0xFF)}
    {
    }
    // Clips on all four sides: the loops stop at the right and bottom edges and the inner test
    // skips negative coordinates, so callers may pass rectangles that overhang the picture.
    void fill(int x, int y, int w, int h, uint32_t colour)
    {
        for (int j = y; j < y + h && j < image.height; ++j)
            for (int i = x; i < x + w && i < image.width; ++i)
                if (i >= 0 && j >= 0) image.set(i, j, colour);
    }
};

}  // namespace

void writeSheet(const std::string& path, const FontImage& font, const std::vector<std::string>& samples)
{
    const Font record = font.record();
    constexpr int cellScale = 5, sampleScale = 3, columns = 16, margin = 16;
    int widest = 1;
    // The second byte of a glyph's data is read as its width. With a widest glyph of 12, a slot is
    // (12 + 2) * 5 = 70 pixels across, one enlarged pixel of border on each side.
    for (int code = 0x20; code <= 0x7E; ++code) widest = std::max<int>(widest, font.data[font.offsets[code - 0x20] + 1]);
    const int slotW = (widest + 2) * cellScale, slotH = (font.height + 2) * cellScale;
    // Rounds up: (95 + 15) / 16 = 6 rows, the last one holding 15 glyphs.
    const int rows = (95 + columns - 1) / columns;

    // Each sample line drawn once by the firmware, black on white.
    std::vector<std::unique_ptr<capture::RecordingDisplay>> lines;
    int sampleWidth = 0;
    for (const std::string& text : samples) {
        GrContext measure;
        capture::RecordingDisplay probe(1, 1);
        GrContextInit(&measure, probe.driver());
        GrContextFontSet(&measure, &record);
        // A sample that measures 0, such as an empty one, still gets a display one pixel wide.
        const int w = std::max(1, static_cast<int>(GrStringWidthGet(&measure, text.c_str(), -1)));
        auto line = std::make_unique<capture::RecordingDisplay>(static_cast<uint16_t>(w), font.height);
        drawText(*line, record, text.c_str(), 0, 0, true);
        sampleWidth = std::max(sampleWidth, w);
        lines.push_back(std::move(line));
    }

    const int gridW = columns * slotW, gridH = rows * slotH;
    const int lineH = (font.height + 4) * sampleScale;
    const int width = 2 * margin + std::max(gridW, sampleWidth * sampleScale);
    // The share of each line here must equal the step of y in the last loop; fill would silently
    // cut off lines beyond the bottom edge.
    const int height = 3 * margin + gridH + static_cast<int>(lines.size()) * (lineH + font.height + 6) + margin;
    Picture picture(width, height);

    for (int code = 0x20; code <= 0x7E; ++code) {
        Cell cell;
        const std::string problems = decodeGlyph(record, static_cast<uint8_t>(code), font.height, cell);
        if (!problems.empty()) throw std::runtime_error("glyph " + std::to_string(code) + ": " + problems);
        // Code 0x41 has index 33, which puts it in column 1 of row 2.
        const int x0 = margin + (code - 0x20) % columns * slotW + cellScale;
        const int y0 = margin + (code - 0x20) / columns * slotH + cellScale;
        picture.fill(x0, y0, cell.width * cellScale, cell.height * cellScale, cellShade);
        for (int y = 0; y < cell.height; ++y)
            for (int x = 0; x < cell.width; ++x)
                if (cell.at(x, y)) picture.fill(x0 + x * cellScale, y0 + y * cellScale, cellScale, cellScale, black);
        // The baseline: a mark along the top of row `baseline`.
        picture.fill(x0 - cellScale / 2, y0 + font.baseline * cellScale, cell.width * cellScale + cellScale, 1,
                     baselineMark);
    }

    int y = 2 * margin + gridH;
    const uint32_t ink = capture::RecordingDisplay::native(black);
    for (const auto& line : lines) {
        for (int j = 0; j < font.height; ++j)
            for (int i = 0; i < line->driver()->Width; ++i) {
                // The display holds native colours, so ink is recognised by its native value and
                // anything else becomes white.
                const uint32_t c = line->at(i, j) == ink ? black : white;
                picture.fill(margin + i * sampleScale, y + j * sampleScale, sampleScale, sampleScale, c);
                picture.fill(margin + i, y + lineH + j, 1, 1, c);
            }
        y += lineH + font.height + 6;
    }
    capture::writePng(path, picture.image);
}

}  // namespace fontgen
