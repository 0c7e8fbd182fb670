// 8-bit RGB images and their PNG files, through libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel

    // 0xRRGGBB of a pixel.
    uint32_t at(int x, int y) const
    {
        const size_t i = index(x, y);
        return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    }
    void set(int x, int y, uint32_t colour)
    {
        const size_t i = index(x, y);
        rgb[i] = static_cast<uint8_t>(colour >> 16);
        rgb[i + 1] = static_cast<uint8_t>(colour >> 8);
        rgb[i + 2] = static_cast<uint8_t>(colour);
    }

private:
    size_t index(int x, int y) const
    {
        return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    }
};

// The image of any screen that gives its size and its pixels as 8-bit RGB
// triples, row by row (the emulated panel's framebuffer).
template <class Screen>
RgbImage imageOf(const Screen& screen)
{
    return RgbImage{screen.width(), screen.height(), screen.rgb()};
}

// Writes the image; throws std::runtime_error naming the file on failure.
void writePng(const std::string& path, const RgbImage& image);

constexpr uint32_t kPngMaxSide = 0xFFFF;

// Reads a PNG of any colour type and bit depth; pixels that are not opaque
// are blended onto `matte` (0xRRGGBB). A file wider or taller than `maxSide`
// pixels is refused before its pixels are decoded. On failure nothing, and
// *error (when given) says why, without the file's name.
std::optional<RgbImage> readPng(const std::string& path, std::string* error, uint32_t matte = 0xFFFFFF,
                                uint32_t maxSide = kPngMaxSide);

}  // namespace capture
