// Reading of a PNG file into a bitmap of 24-bit colours through libpng.
#pragma once

#include <string>

#include "image_encoder.h"

namespace imgconv {

// Any PNG colour type and bit depth; pixels that are not opaque are blended
// onto `matte` (0xRRGGBB). Throws Error naming the file on failure.
Bitmap readPng(const std::string& path, uint32_t matte = 0xFFFFFF);

}  // namespace imgconv
