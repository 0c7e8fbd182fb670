/*
 * Writes RGB images as 8-bit PNG files and reads PNG files back into the same form, three bytes
 * per pixel with no padding between rows. Both directions go through libpng, whose errors jump
 * back to a setjmp point that frees its structs. A failed write throws, while a failed read
 * returns nullopt and fills in the message if the caller gave a place for it.
 */
#include "png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

RgbImage imageOf(const Framebuffer& framebuffer)
{
    return RgbImage{framebuffer.width(), framebuffer.height(), framebuffer.rgb()};
}

void writePng(const std::string& path, const RgbImage& image)
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Covers failure of either allocation; the destroy call accepts a null png.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot write " + path + ": libpng is out of memory");
    }
    // Returns 0 when first called and nonzero when libpng fails in a later call, so it must come
    // before any call that can fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write " + path + ": libpng failed");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

std::optional<RgbImage> readPng(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<RgbImage> {
        if (error != nullptr) *error = path + ": " + why;
        return std::nullopt;
    };
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(std::strerror(errno));
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        return fail("not a PNG file");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("libpng is out of memory");
    }
    RgbImage image;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail("damaged PNG file");
    }
    png_init_io(png, file.get());
    // The signature check has already consumed these 8 bytes; untold, libpng would look for the
    // signature after them and reject the file.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    // Together these turn palette, grey, 16-bit and alpha images into 8-bit RGB. The update call
    // below makes the row size reflect that.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    image.width = static_cast<int>(png_get_image_width(png, info));
    image.height = static_cast<int>(png_get_image_height(png, info));
    // libpng writes this many bytes per row, so a mismatch would overrun the buffer: 800 pixels
    // must give 2400.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(image.width) * 3) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail("unexpected pixel layout");
    }
    image.rgb.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    for (int y = 0; y < image.height; ++y)
        png_read_row(png, image.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3, nullptr);
    // Reads on to the end chunk, so damage after the pixels fails the read too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

}  // namespace sim
