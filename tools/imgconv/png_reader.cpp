#include "png_reader.h"

#include "png_file.h"

namespace imgconv {

Bitmap readPng(const std::string& path, uint32_t matte)
{
    std::string why;
    const auto image = capture::readPng(path, &why, matte, 0xFFFF);
    if (!image) throw Error("cannot read '" + path + "' as PNG: " + why);
    Bitmap bitmap;
    bitmap.width = static_cast<uint32_t>(image->width);
    bitmap.height = static_cast<uint32_t>(image->height);
    bitmap.pixels.reserve(static_cast<size_t>(bitmap.width) * bitmap.height);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) bitmap.pixels.push_back(image->at(x, y));
    return bitmap;
}

}  // namespace imgconv
