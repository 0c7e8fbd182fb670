// A PNG file as a bitmap of 24-bit colours.
#pragma once

#include <string>

#include "image_encoder.h"

namespace imgconv {

// Any PNG colour type and bit depth up to 65535 pixels each way; pixels that
// are not opaque are blended onto `matte` (0xRRGGBB). Throws Error naming the
// file on failure.
Bitmap readPng(const std::string& path, uint32_t matte = 0xFFFFFF);

}  // namespace imgconv
