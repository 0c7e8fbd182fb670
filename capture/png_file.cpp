/*
 * Writes an RgbImage to a PNG through libpng's row-based writer and reads one back through its
 * simplified png_image interface. The two directions fail differently: writing throws, with
 * libpng's error jump first turned into an exception, while reading returns an empty optional and
 * a reason. Reading asks libpng for RGBA whatever the source holds, then flattens each pixel onto
 * the matte, so callers get three bytes a pixel.
 */
#include "png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace capture {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Adding 127 before the division rounds to nearest instead of down: channel 200 over matte 0 at
// alpha 103 is 20600 / 255 = 80.8 and gives 81. Alpha 255 returns the channel and alpha 0 the
// matte, exactly.
uint8_t blend(uint32_t channel, uint32_t matte, uint32_t alpha)
{
    return static_cast<uint8_t>((channel * alpha + matte * (255 - alpha) + 127) / 255);
}

// libpng's own error handler prints the message on standard error before it
// jumps back: keep the message for the exception instead.
[[noreturn]] void keepPngError(png_structp png, png_const_charp message)
{
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    // libpng requires that its error handler does not return; the jump lands in the setjmp branch
    // of writePng.
    png_longjmp(png, 1);
}

}  // namespace

void writePng(const std::string& path, const RgbImage& image)
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::string why;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, keepPngError, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Covers both failed allocations, since destroying a null png struct does nothing.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot write " + path + ": libpng is out of memory");
    }
    // An error in the libpng calls below comes back here with a nonzero value, `why` already
    // filled by keepPngError.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write " + path + ": " + why);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, so a full disk shows here; FileCloser drops the
    // result of fclose.
    if (std::fflush(file.get()) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::optional<RgbImage> readPng(const std::string& path, std::string* error, uint32_t matte, uint32_t maxSide)
{
    auto fail = [&](const std::string& why) -> std::optional<RgbImage> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return fail(image.message);
    // Only the header has been read so far, so an oversized file costs no pixel buffer.
    if (image.width > maxSide || image.height > maxSide) {
        png_image_free(&image);
        return fail("the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    " pixels, more than " + std::to_string(maxSide) + " either way");
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        const std::string why = image.message;
        png_image_free(&image);
        return fail(why);
    }
    RgbImage rgb{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    rgb.rgb.reserve(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const uint32_t alpha = rgba[i + 3];
        rgb.rgb.push_back(blend(rgba[i], matte >> 16 & 0xFF, alpha));
        rgb.rgb.push_back(blend(rgba[i + 1], matte >> 8 & 0xFF, alpha));
        rgb.rgb.push_back(blend(rgba[i + 2], matte & 0xFF, alpha));
    }
    return rgb;
}

}  // namespace capture
