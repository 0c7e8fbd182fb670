// The converter's encoder: its byte layout, depth choice and errors, its
// compressor, and a round trip of every depth, plain and compressed, through
// GrImageDraw at several clip rectangles, pixel for pixel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_context.h"
#include "image_encoder.h"
#include "window_compressor.h"

namespace {

using imgconv::Bitmap;
using imgconv::EncodedImage;
using imgconv::EncodeOptions;
using imgconv::Parse;
using capture::RecordingDisplay;

// Distinct colours: an odd multiplier permutes the 24-bit values.
uint32_t colour(size_t i) { return static_cast<uint32_t>((i * 0x010307u + 0x204060u) & 0xFFFFFFu); }

// Every one of `colours` colours used, then diagonal stripes, solid runs and
// noise in bands, so that compressed data holds literals, repeats and runs.
Bitmap patterned(uint32_t width, uint32_t height, size_t colours, uint32_t seed = 1)
{
    // The same arguments give the same bitmap. The colour count is exact only when the bitmap has
    // at least that many pixels.
    Bitmap bitmap{width, height, {}};
    uint32_t state = seed;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The generator steps on every pixel, used or not, so the noise at a position depends
            // only on the seed and the position. Its unsigned arithmetic wraps at 32 bits.
            state = state * 1664525u + 1013904223u;
            const size_t i = bitmap.pixels.size();
            size_t index;
            if (i < colours) {
                index = i;
            } else {
                // Blocks 6 pixels wide and 3 high take the three patterns in turn. At x = 13, y =
                // 4 the sum is 2 + 1, which selects the diagonal stripes.
                switch ((x / 6 + y / 3) % 3) {
                case 0: index = (x + y) % colours; break;
                // The index depends on the row alone, so the block is a solid run along x.
                case 1: index = (y * 7) % colours; break;
                // The upper bits are taken because the low bits of such a generator repeat after
                // short periods.
                default: index = (state >> 16) % colours; break;
                }
            }
            bitmap.pixels.push_back(colour(index));
        }
    }
    return bitmap;
}

// The bytes a stream decodes to, as GrImageDraw hands them to the driver: a
// compressed eight-bit image one row high and as wide as the data.
std::vector<uint8_t> decode(const std::vector<uint8_t>& stream, size_t size)
{
    // The width is stored low byte first, so 300 becomes 0x2C, 0x01. The last header byte is the
    // highest palette index, 255 for 256 entries. The size must be at least 1 and, for the clip's
    // signed 16-bit edge, at most 32768.
    std::vector<uint8_t> image = {0x88, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 1, 0, 255};
    image.resize(image.size() + 3 * 256, 0);  // a palette entry for every byte value
    image.insert(image.end(), stream.begin(), stream.end());
    RecordingDisplay display(static_cast<uint16_t>(size), 1);
    const GrContext context = test::imageContext(display, {0, 0, static_cast<int16_t>(size - 1), 0});
    GrImageDraw(&context, image.data(), 0, 0);
    std::vector<uint8_t> bytes;
    // The row may reach the driver in several calls; joining their bytes in call order restores
    // the data.
    for (const capture::DriverCall& call : display.calls) bytes.insert(bytes.end(), call.bytes.begin(), call.bytes.end());
    return bytes;
}

// Repeats a byte sequence, so that {1, 2, 3} * 4 gives 12 bytes; zero times gives an empty one.
std::vector<uint8_t> operator*(const std::vector<uint8_t>& bytes, size_t times)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// ---- byte layout, depth choice, errors --------------------------------------

TEST(ImageEncoder, PaletteImageIsHeaderPaletteThenPackedRows)
{
    // At two bits a pixel, three pixels fill six bits of a byte. The last two stay zero, and the
    // second row starts in a byte of its own.
    const uint32_t a = 0x102030, b = 0x405060, c = 0x708090;
    const Bitmap bitmap{3, 2, {a, b, c, c, c, a}};
    const EncodedImage image = imgconv::encodeImage(bitmap, {});
    EXPECT_EQ(image.depth, 2);
    EXPECT_EQ(image.bytes, (std::vector<uint8_t>{
                               0x02, 3, 0, 2, 0,                                      // depth 2, 3 x 2
                               2, 0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x90, 0x80, 0x70,  // 3 entries, little-endian
                               0b00'01'10'00, 0b10'10'00'00,                          // values 0 1 2, then 2 2 0
                           }));
}

TEST(ImageEncoder, DirectColourIsRgb565LittleEndian)
{
    // Pure red, green and blue become 0xF800, 0x07E0 and 0x001F, stored low byte first. The pixels
    // follow the five header bytes directly, with no palette between.
    const Bitmap bitmap{3, 1, {0xFF0000, 0x00FF00, 0x0000FF}};
    EncodeOptions options;
    options.depth = imgconv::kDirectColour;
    EXPECT_EQ(imgconv::encodeImage(bitmap, options).bytes,
              (std::vector<uint8_t>{0xC0, 3, 0, 1, 0, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}));
}

TEST(ImageEncoder, AutomaticDepthIsTheLeastThatHoldsTheColoursUsed)
{
    // The counts lie on both sides of each limit: 2, 4, 16 and 256 colours. The 400 pixels of the
    // bitmap are enough to use all 257.
    const std::pair<size_t, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}, {257, 16}};
    for (const auto& [colours, depth] : cases) {
        const EncodedImage image = imgconv::encodeImage(patterned(40, 10, colours), {});
        EXPECT_EQ(image.depth, depth) << colours << " colours";
        EXPECT_EQ(image.colours, colours);
    }
}

TEST(ImageEncoder, OneBitForegroundIsTheDarkerColourUnlessInverted)
{
    const uint32_t light = 0xE0E0A0, dark = 0x203040;
    const Bitmap bitmap{4, 1, {light, dark, dark, light}};
    EncodeOptions options;
    // The dark pixels in the middle become ones, filled in from the top bit: 0110, then four bits
    // of padding. Inverting swaps the roles to 1001 but leaves the padding zero. A one-bit image
    // stores no palette.
    EXPECT_EQ(imgconv::encodeImage(bitmap, options).bytes, (std::vector<uint8_t>{0x01, 4, 0, 1, 0, 0b0110'0000}));
    options.invertOneBit = true;
    EXPECT_EQ(imgconv::encodeImage(bitmap, options).bytes, (std::vector<uint8_t>{0x01, 4, 0, 1, 0, 0b1001'0000}));
}

TEST(ImageEncoder, RejectsWhatTheFormatCannotHoldAndOptionsTheDepthLeavesUnused)
{
    struct Case {
        Bitmap bitmap;
        int depth;
        bool compress;
        bool invert;
        const char* message;
    };
    // Depth 0 leaves the choice to the encoder, and the messages then explain the depth it arrived
    // at. The 70000-pixel bitmap carries no pixels at all, so its size has to be refused before
    // any pixel is read.
    const Case cases[] = {
        {patterned(10, 10, 5), 2, false, false, "the image uses 5 colours; depth 2 holds at most 4"},
        {patterned(10, 10, 5), 16, true, false,
         "direct colour (depth 16) images are never compressed: --compress applies to palette depths only"},
        {patterned(20, 20, 300), 0, true, false,
         "the image uses 300 colours, more than a palette holds, and direct colour (depth 16) images are never "
         "compressed: --compress applies to palette depths only"},
        {patterned(10, 10, 2), 2, false, true, "--invert applies to depth 1 only, not depth 2"},
        {patterned(10, 10, 5), 16, false, true, "--invert applies to depth 1 only, not depth 16"},
        {patterned(10, 10, 5), 0, false, true,
         "--invert applies to depth 1 only, not depth 4 (the least that holds the image's 5 colours)"},
        {patterned(10, 10, 5), 3, false, false, "depth 3 is not one of 1, 2, 4, 8 or 16"},
        {Bitmap{70000, 1, {}}, 0, false, false,
         "the image is 70000 x 1 pixels; the format holds 1 to 65535 pixels each way"},
    };
    for (const Case& c : cases) {
        EncodeOptions options;
        options.depth = c.depth;
        options.compress = c.compress;
        options.invertOneBit = c.invert;
        // Only the converter's own error is caught. An exception of another type fails the test
        // and skips the remaining cases.
        try {
            imgconv::encodeImage(c.bitmap, options);
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const imgconv::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---- compressor -------------------------------------------------------------

TEST(WindowCompressor, FindsTheShortestStreamsForRepeatsRunsAndLeadingZeros)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t streamSize;
    };
    // The sizes count one flag byte for each group of up to eight items, plus one byte for each
    // literal or reference. The pattern takes 1 + 3 + 1 = 5, its reference covering nine bytes.
    // The run takes 1 + 4 = 5 for 1 + 9 + 9 + 1 bytes. Nine literals need a second group, so 2 + 9
    // = 11. The zeros need no literal because the window starts out filled with zeros.
    const Case cases[] = {
        {"a pattern repeated", std::vector<uint8_t>{1, 2, 3} * 4, 5},         // three literals, one reference
        {"a run", std::vector<uint8_t>{0xAA} * 20, 5},                        // literal, 9, 9, literal
        {"zeros before any byte", std::vector<uint8_t>{0} * 9, 2},             // one reference into the zeros
        {"nothing repeats", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 11},                  // two groups of literals
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream = imgconv::compressWindow(c.bytes);
        EXPECT_EQ(stream.size(), c.streamSize) << c.name;
        EXPECT_EQ(decode(stream, c.bytes.size()), c.bytes) << c.name;
    }
}

TEST(WindowCompressor, OptimalParseIsNeverLongerThanGreedyAndBothDecode)
{
    for (const size_t colours : {2u, 4u, 16u, 200u}) {
        for (const uint32_t seed : {1u, 7u, 99u}) {
            const Bitmap bitmap = patterned(97, 5, colours, seed);
            std::vector<uint8_t> bytes;
            // The remainder turns colours into byte values below the colour count; fewer values
            // mean more repeats to find.
            for (const uint32_t c : bitmap.pixels) bytes.push_back(static_cast<uint8_t>(c % colours));
            const std::vector<uint8_t> optimal = imgconv::compressWindow(bytes, Parse::Optimal);
            const std::vector<uint8_t> greedy = imgconv::compressWindow(bytes, Parse::Greedy);
            EXPECT_LE(optimal.size(), greedy.size()) << colours << " colours, seed " << seed;
            // For these 485 bytes the limit is 485 + 60 + 1 = 546, exactly the length of a stream
            // of literals alone. The strict comparison therefore demands that some reference was
            // used.
            EXPECT_LT(optimal.size(), bytes.size() + bytes.size() / 8 + 1);
            EXPECT_EQ(decode(optimal, bytes.size()), bytes) << colours << " colours, seed " << seed;
            EXPECT_EQ(decode(greedy, bytes.size()), bytes) << colours << " colours, seed " << seed;
        }
    }
}

// ---- round trip through GrImageDraw -----------------------------------------

struct Format {
    int depth;
    bool compress;
    Parse parse;
};

// Names a format in failure messages. The parse is mentioned only for compressed data, where
// "compressed" stands for the optimal one.
std::string describe(const Format& f)
{
    return "depth " + std::to_string(f.depth) + (f.compress ? f.parse == Parse::Greedy ? " greedy" : " compressed" : " plain");
}

struct Placement {
    const char* name;
    int32_t x, y;
    Rectangle clip;
};

// Gives the positions and clips for an image of w x h pixels. Each leaves at least one pixel
// visible even for the smallest size, 3 x 5: there the one-pixel clip keeps the single column 51.
// Clips that cut the left side make drawing start inside a row, often inside a byte: a width of 37
// clipped by a third starts at column 13, which at depth 1 is five bits into the second byte.
std::vector<Placement> placements(int32_t w, int32_t h)
{
    auto r = [](int32_t v) { return static_cast<int16_t>(v); };
    const int32_t x = 50, y = 60;
    return {
        {"unclipped", 10, 12, test::kWholeDisplay},
        {"off the top left of the display", -(w / 2) - 1, -(h / 2) - 1, test::kWholeDisplay},
        {"off the bottom right of the display", 320 - w / 2, 240 - h / 2, test::kWholeDisplay},
        {"clipped by one pixel on every side", x, y, {r(x + 1), r(y + 1), r(x + w - 2), r(y + h - 2)}},
        {"clipped by a quarter on every side", x, y, {r(x + w / 4), r(y + h / 4), r(x + w - 1 - w / 4), r(y + h - 1 - h / 4)}},
        {"clipped left and top only", x, y, {r(x + w / 3 + 1), r(y + h / 2), 319, 239}},
        {"one pixel visible", x, y, {r(x + w / 2), r(y + h / 2), r(x + w / 2), r(y + h / 2)}},
    };
}

// The value the display should hold for a source colour. Direct colour is the source reduced to
// RGB565. A one-bit image has no colours of its own, so the context supplies them, with palette
// entry 1 as the foreground. Other depths go through the display's own colour translation.
uint32_t expected(const EncodedImage& image, uint32_t source)
{
    if (image.depth == imgconv::kDirectColour) return imgconv::rgb565(source);
    if (image.depth == 1) return source == image.palette[1] ? test::kImageForeground : test::kImageBackground;
    return RecordingDisplay::native(source);
}

// Both edges belong to the rectangle, so one with equal minimum and maximum still holds a pixel.
bool inside(const Rectangle& clip, int32_t x, int32_t y)
{
    return x >= clip.XMin && x <= clip.XMax && y >= clip.YMin && y <= clip.YMax;
}

TEST(ImageRoundTrip, EveryDepthPlainAndCompressedDrawsTheSourcePixelForPixel)
{
    // Depth 16 appears only plain, because the encoder refuses to compress it.
    const Format formats[] = {
        {1, false, Parse::Optimal}, {1, true, Parse::Optimal}, {1, true, Parse::Greedy},
        {2, false, Parse::Optimal}, {2, true, Parse::Optimal}, {2, true, Parse::Greedy},
        {4, false, Parse::Optimal}, {4, true, Parse::Optimal}, {4, true, Parse::Greedy},
        {8, false, Parse::Optimal}, {8, true, Parse::Optimal}, {8, true, Parse::Greedy},
        {16, false, Parse::Optimal},
    };
    // Narrow, odd-sized, and rows longer than the 32-byte window at depth 8.
    const std::pair<uint32_t, uint32_t> sizes[] = {{3, 5}, {37, 11}, {75, 6}};
    RecordingDisplay display;
    for (const Format& format : formats) {
        for (const auto& [w, h] : sizes) {
            // Palette depths below 8 use every value they can hold, as far as the pixels allow: 3
            // x 5 at depth 4 gets 15 colours, not 16.
            const size_t colours = std::min<size_t>(format.depth == 16 ? 300 : format.depth == 8 ? 200 : 1u << format.depth, w * h);
            const Bitmap bitmap = patterned(w, h, colours);
            EncodeOptions options;
            // The depth is set outright, since the automatic choice would store the 15 colours of
            // the smallest depth 8 image at depth 4.
            options.depth = format.depth;
            options.compress = format.compress;
            options.parse = format.parse;
            const EncodedImage image = imgconv::encodeImage(bitmap, options);
            for (const Placement& place : placements(static_cast<int32_t>(w), static_cast<int32_t>(h))) {
                const std::string where = describe(format) + ", " + std::to_string(w) + " x " + std::to_string(h) + ", " + place.name;
                // One display serves all the drawings, so it is cleared first; pixels left from
                // the previous placement would look like drawing outside the clip.
                display.clear();
                const GrContext context = test::imageContext(display, place.clip);
                GrImageDraw(&context, image.bytes.data(), place.x, place.y);
                EXPECT_EQ(display.violations, std::vector<std::string>{}) << where;
                int mismatches = 0;
                // The loops go one pixel beyond the image on every side, to catch drawing that
                // spills over its edges.
                for (int32_t dy = -1; dy <= static_cast<int32_t>(h); ++dy) {
                    for (int32_t dx = -1; dx <= static_cast<int32_t>(w); ++dx) {
                        const int32_t px = place.x + dx, py = place.y + dy;
                        if (px < 0 || py < 0 || px >= 320 || py >= 240) continue;
                        const bool inImage = dx >= 0 && dy >= 0 && dx < static_cast<int32_t>(w) && dy < static_cast<int32_t>(h);
                        // Pixels outside the image or the clip must still be unset, so drawing too
                        // much fails just as drawing too little does.
                        const uint32_t want = inImage && inside(place.clip, px, py)
                                                  ? expected(image, bitmap.at(static_cast<uint32_t>(dx), static_cast<uint32_t>(dy)))
                                                  : RecordingDisplay::unset;
                        // The counter moves only on a mismatch, and at most three are reported for
                        // a placement, so that one bad drawing does not flood the output.
                        if (display.at(px, py) != want && mismatches++ < 3)
                            ADD_FAILURE() << where << ": image pixel (" << dx << ", " << dy << ") is 0x" << std::hex
                                          << display.at(px, py) << ", expected 0x" << want;
                    }
                }
            }
        }
    }
}

}  // namespace
