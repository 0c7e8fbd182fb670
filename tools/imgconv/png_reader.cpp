#include "png_reader.h"

#include <png.h>

namespace imgconv {

namespace {

uint32_t blend(uint32_t channel, uint32_t matte, uint32_t alpha)
{
    return (channel * alpha + matte * (255 - alpha) + 127) / 255;
}

}  // namespace

Bitmap readPng(const std::string& path, uint32_t matte)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        throw Error("cannot read '" + path + "' as PNG: " + image.message);
    if (image.width > 0xFFFF || image.height > 0xFFFF) {
        png_image_free(&image);
        throw Error("'" + path + "' is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    " pixels; the image format holds at most 65535 pixels each way");
    }
    image.format = PNG_FORMAT_RGBA;
    Bitmap bitmap;
    bitmap.width = image.width;
    bitmap.height = image.height;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        const std::string message = image.message;
        png_image_free(&image);
        throw Error("cannot read '" + path + "' as PNG: " + message);
    }
    bitmap.pixels.reserve(rgba.size() / 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const uint32_t alpha = rgba[i + 3];
        const uint32_t r = blend(rgba[i], matte >> 16 & 0xFF, alpha);
        const uint32_t g = blend(rgba[i + 1], matte >> 8 & 0xFF, alpha);
        const uint32_t b = blend(rgba[i + 2], matte & 0xFF, alpha);
        bitmap.pixels.push_back(r << 16 | g << 8 | b);
    }
    return bitmap;
}

}  // namespace imgconv
