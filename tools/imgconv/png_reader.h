// A PNG file as a bitmap of 24-bit colours.
#pragma once

#include <cstdint>
#include <string>

#include "image_encoder.h"

namespace imgconv {

// Pictures larger than the display cannot be shown whole on the panel; the
// file of such a picture is far smaller than this.
constexpr uint32_t kMostWidth = 320;
constexpr uint32_t kMostHeight = 240;
constexpr uint64_t kMostFileBytes = 16u << 20;

// Any PNG colour type and bit depth, of a regular file, up to the display's
// size (refused before decoding); pixels that are not opaque are blended
// onto `matte` (0xRRGGBB). Throws Error naming the file on failure.
Bitmap readPng(const std::string& path, uint32_t matte = 0xFFFFFF);

}  // namespace imgconv
