#include "sheet.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fontgen {

namespace {

constexpr uint32_t white = 0xFFFFFF, black = 0x000000, cellShade = 0xDDE4F0, baselineMark = 0xE04040;

struct Picture {
    int width, height;
    std::vector<uint32_t> rgb;
    Picture(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * static_cast<size_t>(h), white) {}
    void fill(int x, int y, int w, int h, uint32_t colour)
    {
        for (int j = y; j < y + h && j < height; ++j)
            for (int i = x; i < x + w && i < width; ++i)
                if (i >= 0 && j >= 0) rgb[static_cast<size_t>(j * width + i)] = colour;
    }
};

void writePng(const std::string& path, const Picture& picture)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) throw std::runtime_error("cannot write the sheet " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot start libpng for " + path);
    }
    std::vector<png_byte> row(static_cast<size_t>(picture.width) * 3);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint32_t c = picture.rgb[static_cast<size_t>(y * picture.width + x)];
            row[static_cast<size_t>(3 * x)] = static_cast<png_byte>(c >> 16);
            row[static_cast<size_t>(3 * x + 1)] = static_cast<png_byte>(c >> 8);
            row[static_cast<size_t>(3 * x + 2)] = static_cast<png_byte>(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(file.get()) != 0) throw std::runtime_error("cannot write the sheet " + path);
}

}  // namespace

void writeSheet(const std::string& path, const FontImage& font, const std::vector<std::string>& samples)
{
    const Font record = font.record();
    constexpr int cellScale = 5, sampleScale = 3, columns = 16, margin = 16;
    int widest = 1;
    for (int code = 0x20; code <= 0x7E; ++code) widest = std::max<int>(widest, font.data[font.offsets[code - 0x20] + 1]);
    const int slotW = (widest + 2) * cellScale, slotH = (font.height + 2) * cellScale;
    const int rows = (95 + columns - 1) / columns;

    // Each sample line drawn once by the firmware, black on white.
    std::vector<std::unique_ptr<test::RecordingDisplay>> lines;
    int sampleWidth = 0;
    for (const std::string& text : samples) {
        GrContext measure;
        test::RecordingDisplay probe(1, 1);
        GrContextInit(&measure, probe.driver());
        GrContextFontSet(&measure, &record);
        const int w = std::max(1, static_cast<int>(GrStringWidthGet(&measure, text.c_str(), -1)));
        auto line = std::make_unique<test::RecordingDisplay>(static_cast<uint16_t>(w), font.height);
        drawText(*line, record, text.c_str(), 0, 0, true);
        sampleWidth = std::max(sampleWidth, w);
        lines.push_back(std::move(line));
    }

    const int gridW = columns * slotW, gridH = rows * slotH;
    const int lineH = (font.height + 4) * sampleScale;
    const int width = 2 * margin + std::max(gridW, sampleWidth * sampleScale);
    const int height = 3 * margin + gridH + static_cast<int>(lines.size()) * (lineH + font.height + 6) + margin;
    Picture picture(width, height);

    for (int code = 0x20; code <= 0x7E; ++code) {
        Cell cell;
        const std::string problems = decodeGlyph(record, static_cast<uint8_t>(code), font.height, cell);
        if (!problems.empty()) throw std::runtime_error("glyph " + std::to_string(code) + ": " + problems);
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
    const uint32_t ink = test::RecordingDisplay::native(black);
    for (const auto& line : lines) {
        for (int j = 0; j < font.height; ++j)
            for (int i = 0; i < line->driver()->Width; ++i) {
                const uint32_t c = line->at(i, j) == ink ? black : white;
                picture.fill(margin + i * sampleScale, y + j * sampleScale, sampleScale, sampleScale, c);
                picture.fill(margin + i, y + lineH + j, 1, 1, c);
            }
        y += lineH + font.height + 6;
    }
    writePng(path, picture);
}

}  // namespace fontgen
