// 8-bit RGB PNG files for screen references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // row by row, three bytes a pixel
    bool operator==(const RgbImage&) const = default;
};

// Returns false when the file cannot be written.
bool writePng(const std::string& path, const RgbImage& image);
// Nothing when the file is missing or not a PNG; any PNG is read as 8-bit RGB.
std::optional<RgbImage> readPng(const std::string& path);

}  // namespace test
