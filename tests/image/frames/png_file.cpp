/*
 * Writes and reads RGB images through libpng's simplified API, which keeps the size, format and
 * version of one operation in a png_image.
 */
#include "png_file.h"

#include <png.h>

namespace test {

bool writePng(const std::string& path, const RgbImage& image)
{
    png_image png{};
    // libpng refuses a structure without its version.
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) != 0;
}

std::optional<RgbImage> readPng(const std::string& path)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return std::nullopt;
    png.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    // The size follows from the format chosen above: 3 x 2 pixels of RGB need 18 bytes.
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr) == 0) return std::nullopt;
    return image;
}

}  // namespace test
