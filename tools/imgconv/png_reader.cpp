/*
 * Reads a PNG in two stages: the file and then the size in its header are checked against the
 * limits, and only then is the picture decoded by capture::readPng and copied row by row into a
 * Bitmap. An oversized picture thus costs no decoding memory.
 */
#include "png_reader.h"

#include <png.h>

#include "input_file.h"
#include "png_file.h"

namespace imgconv {

Bitmap readPng(const std::string& path, uint32_t matte)
{
    std::string why = program::checkInputFile(path, kMostFileBytes);
    if (!why.empty()) throw Error("cannot read '" + path + "' as PNG: " + why);
    // The size from the header, before anything is decoded.
    png_image header{};
    // libpng's simplified interface requires the version to be set, and the rest zeroed, before
    // reading begins.
    header.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&header, path.c_str()) == 0)
        throw Error("cannot read '" + path + "' as PNG: " + header.message);
    const uint32_t width = header.width, height = header.height;
    // Releases what libpng opened for the header; the decoding below opens the file afresh.
    png_image_free(&header);
    if (width > kMostWidth || height > kMostHeight)
        throw Error("'" + path + "' is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than the display's " + std::to_string(kMostWidth) + " x " +
                    std::to_string(kMostHeight));
    const auto image = capture::readPng(path, &why, matte);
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
