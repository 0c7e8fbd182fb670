// Encoding of a bitmap in the panel's image byte format: a five-byte header
// (format, width, height, little-endian), for palette depths 2, 4 and 8 the
// palette (entry count - 1, then 3-byte little-endian 0xRRGGBB colours), and
// rows of pixels packed most significant first, each row starting on a byte
// boundary, optionally compressed (format bit 7). Format 0xC0 holds 16-bit
// RGB565 pixels, little-endian, never compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "window_compressor.h"

namespace imgconv {

// Bad input or options; the message names what is wrong.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 24-bit 0xRRGGBB colours, rows from the top.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

constexpr int kDirectColour = 16;

struct EncodeOptions {
    int depth = 0;  // 0: the least depth 1, 2, 4 or 8 that holds the colours, else direct colour
    bool compress = false;
    bool invertOneBit = false;  // depth 1: the lighter colour is foreground
    Parse parse = Parse::Optimal;
};

struct EncodedImage {
    std::vector<uint8_t> bytes;  // the whole image
    int depth = 0;               // 1, 2, 4, 8, or kDirectColour
    bool compressed = false;
    size_t colours = 0;          // distinct colours of the bitmap
    // The bitmap colour of each pixel value. Depth 1 stores no palette: its
    // values 0 and 1 are drawn in the context's background and foreground.
    std::vector<uint32_t> palette;
    size_t plainPixelBytes = 0;  // pixel data uncompressed
    size_t pixelBytes = 0;       // pixel data as stored
};

EncodedImage encodeImage(const Bitmap& bitmap, const EncodeOptions& options);

uint16_t rgb565(uint32_t colour);

// "48 x 32, 5 colours, palette depth 4, compressed: 412 bytes (pixel data 400, plain 1024)"
std::string describe(const Bitmap& bitmap, const EncodedImage& image);

}  // namespace imgconv
