/*
 * Encodes an image as PNG in memory: libpng hands its output piece by piece to append(), which
 * adds it to the vector that pngBytes() returns.
 */
#include "live/png_bytes.h"

#include <png.h>

#include <stdexcept>

namespace live {

namespace {

void append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A vector has nothing to flush, but the function must be given: for a null one libpng uses its
// default, which expects a stdio file.
void flush(png_structp) {}

}  // namespace

std::vector<uint8_t> pngBytes(const capture::RgbImage& image)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot make a PNG: out of memory");
    }
    // libpng reports errors by longjmp; nothing here owns resources across it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot make a PNG");
    }
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows lie packed without padding, three bytes a pixel: at a width of 320, row 2 starts at
    // byte 1920. The product is formed in size_t so that it cannot overflow int.
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, &image.rgb[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace live
