// The resident firmware's framebuffer display: the work behind the entries of
// its DisplayDriver records, on a plain RGB565 pixel array.
//
// Native colours are RGB565 in the low 16 bits of a word, made by
// translateColour() from 24-bit application colours 0xRRGGBB. Every entry
// clips to the framebuffer, and a reversed range or a count below 1 draws
// nothing, so no argument can write outside the pixels.
//
// drawPixelRow() reads its pixel data and palette from target memory:
// pixels are packed most significant bits first; the first pixel is pixel
// x0 % (8 / bpp) of the first data byte below 8 bits per pixel (x0 is ignored
// at 8 and 16); the palette is two native 32-bit words (background, then
// foreground) at 1 bpp, 3-byte little-endian application colours at 2, 4 and
// 8 bpp, and unused at 16 bpp, where each pixel is a little-endian RGB565
// value. Other depths draw nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// Reads `length` bytes of target memory at `address`; false when unmapped.
using MemoryReader = std::function<bool(uint32_t address, void* out, size_t length)>;

class Framebuffer {
public:
    Framebuffer(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    uint16_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
    const std::vector<uint16_t>& pixels() const { return pixels_; }
    void fill(uint16_t colour);

    static uint32_t translateColour(uint32_t rgb);
    // 0xRRGGBB of a native colour, with the low bits of each channel filled.
    static uint32_t toRgb(uint16_t native);
    // The pixels as 8-bit RGB triples, row by row.
    std::vector<uint8_t> rgb() const;

    void drawPixel(int32_t x, int32_t y, uint32_t colour);
    void drawLineH(int32_t x1, int32_t x2, int32_t y, uint32_t colour);
    void drawLineV(int32_t x, int32_t y1, int32_t y2, uint32_t colour);
    void fillRect(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour);
    // Returns false, having drawn nothing, when the data or the palette lies
    // outside readable memory; *badAddress then names the address.
    bool drawPixelRow(int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp, uint32_t data,
                      uint32_t palette, const MemoryReader& memory, uint32_t* badAddress = nullptr);

private:
    void set(int32_t x, int32_t y, uint16_t colour);

    int width_;
    int height_;
    std::vector<uint16_t> pixels_;
};

}  // namespace sim
