// 8-bit RGB images and their PNG files, through libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framebuffer.h"

namespace sim {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel

    uint32_t at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    }
};

RgbImage imageOf(const Framebuffer& framebuffer);

// Writes the image; throws std::runtime_error naming the file on failure.
void writePng(const std::string& path, const RgbImage& image);
// Reads an 8-bit RGB or RGBA (alpha dropped) PNG; nothing, with a reason, on failure.
std::optional<RgbImage> readPng(const std::string& path, std::string* error);

}  // namespace sim
