// An 8-bit RGB image as the bytes of a PNG file, for serving.
#pragma once

#include <cstdint>
#include <vector>

#include "png_file.h"

namespace live {

std::vector<uint8_t> pngBytes(const capture::RgbImage& image);

}  // namespace live
