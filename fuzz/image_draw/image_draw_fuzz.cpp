// GrImageDraw on images that imgconv's encoder makes (every depth, plain and
// compressed), at any position under a random clip. The image is copied into
// a buffer of exactly its size, so that ASan sees any read past it. Checked:
// the driver's contract, every call inside the clip, and the pixels drawn:
// exactly those of the image inside the clip, each in the image's colour.
//
// Input: width and height (1..48 each), depth choice, flags, colour count,
// the colours, position, clip, then one colour index per pixel.

#include <algorithm>
#include <cstring>
#include <memory>

#include "draw_check.h"
#include "image_encoder.h"
#include "panel/graphics.h"

namespace {

uint32_t expectedColour(const imgconv::EncodedImage& image, uint32_t colour)
{
    if (image.depth == imgconv::kDirectColour) return imgconv::rgb565(colour);
    if (image.depth == 1) {
        const auto value = std::find(image.palette.begin(), image.palette.end(), colour) - image.palette.begin();
        return value == 1 ? fuzz::kForeground : fuzz::kBackground;
    }
    return capture::RecordingDisplay::native(colour);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    FuzzInput in(data, length);
    imgconv::Bitmap bitmap;
    bitmap.width = static_cast<uint32_t>(in.range(1, 48));
    bitmap.height = static_cast<uint32_t>(in.range(1, 48));
    static constexpr int kDepths[] = {0, 1, 2, 4, 8, imgconv::kDirectColour};
    imgconv::EncodeOptions options;
    options.depth = kDepths[in.byte() % 6];
    const uint8_t flags = in.byte();
    options.compress = (flags & 1) != 0 && options.depth != imgconv::kDirectColour;
    options.invertOneBit = (flags & 2) != 0 && options.depth == 1;
    options.parse = (flags & 4) != 0 ? imgconv::Parse::Greedy : imgconv::Parse::Optimal;
    // Up to 300 colours, past 256 only direct colour holds them; the first
    // few come from the input, the others are spread over the colour cube.
    const uint32_t colourCount = static_cast<uint32_t>(in.range(1, 300));
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < colourCount; ++i)
        colours.push_back(i < 8 ? (in.word32() & 0xFFFFFF) : (i * 0x9E3779B1u) >> 8);

    capture::RecordingDisplay display(fuzz::kWidth, fuzz::kHeight);
    const int32_t x = in.range(-60, fuzz::kWidth + 10);
    const int32_t y = in.range(-60, fuzz::kHeight + 10);
    const GrContext context = fuzz::randomContext(display, in);
    for (uint32_t i = 0; i < bitmap.width * bitmap.height; ++i) bitmap.pixels.push_back(colours[in.byte() % colourCount]);

    imgconv::EncodedImage image;
    try {
        image = imgconv::encodeImage(bitmap, options);
    } catch (const imgconv::Error&) {
        return 0;  // more colours than the depth holds, or compressed past 256 of them
    }
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[image.bytes.size()]);
    std::memcpy(bytes.get(), image.bytes.data(), image.bytes.size());

    GrImageDraw(&context, bytes.get(), x, y);

    const Rectangle& clip = context.Clip;
    fuzz::checkCallsInsideClip(display, clip);
    for (int32_t py = 0; py < fuzz::kHeight; ++py) {
        for (int32_t px = 0; px < fuzz::kWidth; ++px) {
            const int32_t ix = px - x, iy = py - y;
            const bool inImage = ix >= 0 && iy >= 0 && ix < static_cast<int32_t>(bitmap.width) &&
                                 iy < static_cast<int32_t>(bitmap.height);
            if (!inImage || !fuzz::inClip(clip, px, py)) {
                FUZZ_CHECK(display.at(px, py) == capture::RecordingDisplay::unset);
                continue;
            }
            const uint32_t colour = bitmap.at(static_cast<uint32_t>(ix), static_cast<uint32_t>(iy));
            FUZZ_CHECK(display.at(px, py) == expectedColour(image, colour));
        }
    }
    return 0;
}
