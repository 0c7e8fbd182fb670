// imgconv's PNG input on any file, then the encoding of what it read. The
// file is either refused with imgconv::Error or read into a bitmap whose
// pixels match its size, which the encoder then takes or refuses with
// imgconv::Error (an image too large for the format).

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "image_encoder.h"
#include "png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const FuzzFile file(data, length);
    imgconv::Bitmap bitmap;
    try {
        bitmap = imgconv::readPng(file.path());
    } catch (const imgconv::Error&) {
        return 0;
    }
    FUZZ_CHECK(bitmap.width >= 1 && bitmap.height >= 1);
    FUZZ_CHECK(bitmap.pixels.size() == size_t{bitmap.width} * bitmap.height);
    // Large images cost the encoder's optimal parse more than they teach.
    if (bitmap.pixels.size() > 64 * 64) return 0;
    try {
        const imgconv::EncodedImage image = imgconv::encodeImage(bitmap, {});
        FUZZ_CHECK(image.bytes.size() >= 5);
    } catch (const imgconv::Error&) {
    }
    return 0;
}
