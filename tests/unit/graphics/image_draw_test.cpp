// GrImageDraw against a recording driver: clipping, the arguments of every
// DrawPixelRow call, and the decoding of compressed pixel data.

#include <gtest/gtest.h>

#include <vector>

#include "image_context.h"

namespace {

using capture::DriverCall;
using capture::pixelRow;
using capture::RecordingDisplay;

// Builds small images byte by byte, draws them through GrImageDraw and compares the recorded
// driver calls with the expected ones. An image is a five-byte header, then a palette for the
// four-bit and eight-bit depths, then pixel data that is either plain or a token stream. Plain
// rows are expected to point into the image itself, while compressed rows point into
// g_pucDictionary, the 32-byte decoding window. The fixture's display keeps adding to its list of
// calls, so a test that draws several cases clears it in between.
constexpr uint8_t kDirect16 = 0xC0;
constexpr uint8_t kCompressed = 0x80;
constexpr uint32_t kForeground = test::kImageForeground;
constexpr uint32_t kBackground = test::kImageBackground;

std::vector<uint8_t> header(uint8_t format, uint16_t width, uint16_t height)
{
    // Width and height are stored low byte first: a width of 300 becomes 0x2C, 0x01.
    return {format, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(height >> 8)};
}

// A full 256-entry palette, so that any byte indexes it.
void appendPalette(std::vector<uint8_t>& image)
{
    // The count is stored as entries minus one, which lets 256 fit in a byte. The palette then
    // starts at offset 6, and the pixel data follows after 3 bytes per entry.
    image.push_back(255);
    for (int i = 0; i < 256; ++i) {
        image.push_back(static_cast<uint8_t>(i));
        image.push_back(static_cast<uint8_t>(255 - i));
        image.push_back(static_cast<uint8_t>(i ^ 0x5A));
    }
}

// The bytes as a compressed stream of literals only.
std::vector<uint8_t> literals(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each flag byte describes the next eight tokens, and a clear bit means a literal. The
        // last group may be short: 12 bytes become 14, with flag bytes before the first and the
        // ninth.
        if (i % 8 == 0) stream.push_back(0x00);
        stream.push_back(bytes[i]);
    }
    return stream;
}

// Steps of 7 modulo 256 repeat only after 256 bytes, so in these short streams a row read from a
// wrong offset shows up as different bytes.
std::vector<uint8_t> sequence(size_t count, uint8_t first = 1)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    return bytes;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An eight-bit palette image, plain or compressed as given.
std::vector<uint8_t> eightBit(uint8_t format, uint16_t width, uint16_t height, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> image = header(format, width, height);
    appendPalette(image);
    return image + data;
}

constexpr size_t kEightBitData = 6 + 3 * 256;

// The one-bit palette is a local of GrImageDraw: compare row calls without it.
std::vector<DriverCall> withoutPalette(std::vector<DriverCall> calls)
{
    for (DriverCall& call : calls) call.palette = nullptr;
    return calls;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return {bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + count)};
}

class ImageDraw : public ::testing::Test {
protected:
    // The recorder's list of violations is checked after every draw, so each test using this
    // helper also checks the rules the recorder enforces on driver calls.
    void draw(const std::vector<uint8_t>& image, int32_t x, int32_t y, Rectangle clip = test::kWholeDisplay)
    {
        const GrContext context = test::imageContext(display, clip);
        GrImageDraw(&context, image.data(), x, y);
        EXPECT_EQ(display.violations, std::vector<std::string>{});
    }

    RecordingDisplay display;
};

TEST_F(ImageDraw, MakesNoCallForAnImageJustOutsideTheClip)
{
    const Rectangle clip{10, 20, 50, 60};
    const std::vector<std::vector<uint8_t>> images = {
        header(1, 4, 3) + std::vector<uint8_t>(3, 0xFF),
        eightBit(kCompressed | 8, 4, 3, literals(std::vector<uint8_t>(12, 1))),
        header(kDirect16, 4, 3) + std::vector<uint8_t>(24, 0xFF),
    };
    struct Place {
        int32_t x, y;
    };
    // The clip covers columns 10 to 50 and rows 20 to 60, both ends included. A four-pixel image
    // at 6 ends in column 9 and a three-row image at 17 ends in row 19, each missing by one; 51
    // and 61 are the first positions beyond.
    const Place places[] = {{6, 30}, {51, 30}, {20, 17}, {20, 61}};  // left, right, above, below
    for (const auto& image : images) {
        for (const Place& place : places) {
            draw(image, place.x, place.y, clip);
            EXPECT_TRUE(display.calls.empty()) << "format " << int(image[0]) << " at " << place.x << "," << place.y;
        }
    }
}

TEST_F(ImageDraw, PlainRowClippedOnTheLeftStartsAtTheByteAndPixelOfTheFirstVisibleColumn)
{
    struct Case {
        uint8_t depth;
        uint16_t width;
        size_t byteOffset;  // into each row
        int32_t x0, count;
    };
    // The image starts at 5 and the clip at 12, so 7 columns are hidden, leaving 20 - 7 = 13 and
    // 13 - 7 = 6. The expected x0 is the column modulo 8 whatever the depth: 7 stays 7 here, and
    // column 10 becomes 2 in the compressed test below.
    const Case cases[] = {
        {1, 20, 0, 7, 13},  // column 7 is bit 7 of byte 0
        {4, 13, 3, 7, 6},   // column 7 is the second pixel of byte 3
    };
    for (const Case& c : cases) {
        // Rows are padded to whole bytes: 20 one-bit pixels take 3 bytes and 13 four-bit pixels
        // take 7.
        const size_t rowBytes = (c.depth * c.width + 7u) / 8u;
        std::vector<uint8_t> image = header(c.depth, c.width, 2);
        size_t dataOffset = 5;
        if (c.depth != 1) {
            // 15 stands for 16 entries of three bytes, so the data moves to offset 6 + 48. A
            // one-bit image has no palette and its data follows the header.
            image.push_back(15);
            image = image + std::vector<uint8_t>(48, 0x80);
            dataOffset = 6 + 48;
        }
        image = image + sequence(2 * rowBytes);
        display.clear();
        draw(image, 5, 100, {12, 0, 319, 239});
        const uint8_t* data = image.data() + dataOffset + c.byteOffset;
        EXPECT_EQ(withoutPalette(display.calls), (std::vector<DriverCall>{
                                                     pixelRow(12, 100, c.x0, c.count, c.depth, data, nullptr),
                                                     pixelRow(12, 101, c.x0, c.count, c.depth, data + rowBytes, nullptr),
                                                 }))
            << "depth " << int(c.depth);
        if (c.depth != 1) {
            EXPECT_EQ(display.calls[0].palette, image.data() + 6);
        }
    }
}

TEST_F(ImageDraw, OneBitImageIsDrawnInTheContextsBackgroundAndForeground)
{
    // The highest bit is the leftmost pixel: 0xA5 gives 10100101 and the top two bits of 0x40 give
    // 01. The remaining six bits are padding and must not be drawn.
    const std::vector<uint8_t> image = header(1, 10, 1) + std::vector<uint8_t>{0xA5, 0x40};
    const char pixels[] = "1010010101";
    struct Colours {
        uint32_t foreground, background;
    };
    // The second pair shows that the two colours are taken from the context at each draw and not
    // kept from the one before.
    for (const Colours colours : {Colours{kForeground, kBackground}, Colours{0xABCDEF, 0x123456}}) {
        const GrContext context =
            test::imageContext(display, test::kWholeDisplay, colours.foreground, colours.background);
        GrImageDraw(&context, image.data(), 3, 4);
        for (int32_t col = 0; col < 10; ++col)
            EXPECT_EQ(display.at(3 + col, 4), pixels[col] == '1' ? colours.foreground : colours.background)
                << "column " << col;
    }
}

TEST_F(ImageDraw, DirectColourRowsAboveTheClipAreSkipped)
{
    // A row is 3 pixels of 2 bytes, so skipping the two rows above the display starts the data at
    // byte 12. No palette is passed for direct colour.
    const std::vector<uint8_t> image = header(kDirect16, 3, 4) + sequence(24);
    draw(image, 7, -2);
    const uint8_t* pixels = image.data() + 5;
    EXPECT_EQ(display.calls, (std::vector<DriverCall>{
                                 pixelRow(7, 0, 0, 3, 16, pixels + 12, nullptr),
                                 pixelRow(7, 1, 0, 3, 16, pixels + 18, nullptr),
                             }));
    EXPECT_EQ(display.at(7, 0), 0x5C55u);  // bytes 0x55, 0x5C begin the third row
}

// The window holds 32 bytes: a 40-pixel eight-bit row spans two windows and
// the second row starts eight bytes into the second one.
TEST_F(ImageDraw, CompressedRowsAreDrawnOnePiecePerWindow)
{
    const std::vector<uint8_t> bytes = sequence(80);
    const std::vector<uint8_t> image = eightBit(kCompressed | 8, 40, 2, literals(bytes));
    const uint8_t* palette = image.data() + 6;
    const uint8_t* window = g_pucDictionary;
    struct Piece {
        DriverCall call;
        size_t from;  // index into bytes of the first byte drawn
    };
    struct Case {
        int16_t clipXMin;
        std::vector<Piece> pieces;
    };
    // Without clipping, row 0 takes bytes 0 to 31 and, from the refilled window, 32 to 39. Row 1
    // begins at byte 40, window position 8, where 24 bytes are left before the next refill. With
    // the clip at 10, row 1 starts at byte 50, position 18, and its first piece shrinks to 14.
    const Case cases[] = {
        {0,
         {{pixelRow(0, 0, 0, 32, 8, window + 0, palette), 0},
          {pixelRow(32, 0, 0, 8, 8, window + 0, palette), 32},
          {pixelRow(0, 1, 0, 24, 8, window + 8, palette), 40},
          {pixelRow(24, 1, 0, 16, 8, window + 0, palette), 64}}},
        {10,
         {{pixelRow(10, 0, 2, 22, 8, window + 10, palette), 10},
          {pixelRow(32, 0, 0, 8, 8, window + 0, palette), 32},
          {pixelRow(10, 1, 2, 14, 8, window + 18, palette), 50},
          {pixelRow(24, 1, 0, 16, 8, window + 0, palette), 64}}},
    };
    for (const Case& c : cases) {
        display.clear();
        draw(image, 0, 0, {c.clipXMin, 0, 319, 239});
        ASSERT_EQ(display.calls.size(), c.pieces.size()) << "clip from " << c.clipXMin;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Piece& piece = c.pieces[i];
            EXPECT_EQ(display.calls[i], piece.call) << "clip from " << c.clipXMin << ", call " << i;
            // The window is overwritten by later pieces, so a matching pointer says nothing about
            // the content. The bytes recorded at the time of the call are compared instead.
            EXPECT_EQ(display.calls[i].bytes, slice(bytes, piece.from, static_cast<size_t>(piece.call.d)))
                << "clip from " << c.clipXMin << ", call " << i;
        }
    }
}

TEST_F(ImageDraw, CompressedRowsAboveTheClipAreDecodedButNotDrawn)
{
    // Three 12-pixel four-bit rows of 6 bytes; the first two lie above the clip.
    const std::vector<uint8_t> bytes = sequence(18);
    std::vector<uint8_t> image = header(kCompressed | 4, 12, 3);
    image.push_back(15);
    image = image + std::vector<uint8_t>(48, 0x80) + literals(bytes);
    // Rows 8 and 9 are hidden, but their 12 bytes still have to pass through the window, since
    // later tokens can refer back to them. That is why the visible row is found at window position
    // 12.
    draw(image, 40, 8, {0, 10, 319, 239});
    EXPECT_EQ(display.calls, (std::vector<DriverCall>{
                                 pixelRow(40, 10, 0, 12, 4, g_pucDictionary + 12, image.data() + 6),
                             }));
    EXPECT_EQ(display.calls[0].bytes, slice(bytes, 12, 6));
}

// The image is copied into an allocation that ends right after the last
// token needed, so reading on would run past it (AddressSanitizer reports it).
TEST_F(ImageDraw, CompressedDecodingStopsWithTheLastVisibleRow)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;  // tokens for two 8-byte rows, nothing more
        std::vector<uint8_t> secondRow;
    };
    const std::vector<uint8_t> rows = sequence(16);
    // In a back-reference the low three bits plus 2 give the length and 32 minus the upper five
    // bits the distance: 24 and 7 mean 9 bytes from 8 back. With the eight literals that makes 17
    // bytes where two rows need 16, so the extra byte must not cause another row or another read.
    const Case cases[] = {
        {"literals", literals(rows), slice(rows, 8, 8)},
        // eight literals, then a back-reference of nine bytes from eight back
        // that runs one byte past the second row
        {"back-reference past the budget",
         std::vector<uint8_t>{0x00} + slice(rows, 0, 8) + std::vector<uint8_t>{0x80, (24u << 3) | 7u},
         slice(rows, 0, 8)},
    };
    for (const Case& c : cases) {
        display.clear();
        const std::vector<uint8_t> built = eightBit(kCompressed | 8, 8, 5, c.stream);
        const std::vector<uint8_t> image(built.begin(), built.end());
        // Spare capacity behind the last token would let an overrun stay inside the allocation and
        // go unreported.
        ASSERT_EQ(image.capacity(), image.size());
        draw(image, 0, 0, {0, 0, 319, 1});
        const uint8_t* palette = image.data() + 6;
        EXPECT_EQ(display.calls, (std::vector<DriverCall>{
                                     pixelRow(0, 0, 0, 8, 8, g_pucDictionary + 0, palette),
                                     pixelRow(0, 1, 0, 8, 8, g_pucDictionary + 8, palette),
                                 }))
            << c.name;
        ASSERT_EQ(display.calls.size(), 2u);
        EXPECT_EQ(display.calls[1].bytes, c.secondRow) << c.name;
    }
}

TEST_F(ImageDraw, CompressedStreamsDecodeToTheirBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<uint8_t> bytes;
    };
    // The flag bits are used from the highest down: 0x10 is three literals, then a back-reference.
    // 0xEF holds 29 and 7, so 9 bytes from 3 back, reading bytes it has itself just written. 0xFF
    // reaches 1 back, giving 1 + 9 + 9 + 1 = 20 equal bytes. 0x07 reaches 32 back, into the
    // cleared window, hence zeros.
    const Case cases[] = {
        {"three literals, then nine bytes from three back",
         {0x10, 0x01, 0x02, 0x03, 0xEF},
         {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"a run from the byte just produced", {0x60, 0xAA, 0xFF, 0xFF, 0xAA}, std::vector<uint8_t>(20, 0xAA)},
        {"a back-reference before the start", {0x80, 0x07}, std::vector<uint8_t>(9, 0x00)},
    };
    for (const Case& c : cases) {
        // A draw before leaves the window full of other bytes: each draw starts
        // from a cleared window.
        draw(eightBit(kCompressed | 8, 32, 1, literals(std::vector<uint8_t>(32, 0x77))), 0, 0);
        display.clear();
        // One row as wide as the decoded output, and no longer than the window, gives a single
        // call that holds all the bytes.
        const std::vector<uint8_t> image = eightBit(kCompressed | 8, static_cast<uint16_t>(c.bytes.size()), 1, c.stream);
        draw(image, 0, 0);
        ASSERT_EQ(display.calls.size(), 1u) << c.name;
        EXPECT_EQ(display.calls[0].bytes, c.bytes) << c.name;
    }
}

// An inverted clip (as an outlined canvas one or two pixels wide leaves)
// would give counts below one: the draw makes no call instead.
TEST_F(ImageDraw, InvertedClipMakesNoCall)
{
    const std::vector<std::vector<uint8_t>> images = {
        header(1, 40, 40) + std::vector<uint8_t>(200, 0xFF),
        eightBit(8, 40, 40, std::vector<uint8_t>(1600, 1)),
        eightBit(kCompressed | 8, 40, 40, literals(std::vector<uint8_t>(1600, 1))),
        header(kDirect16, 40, 40) + std::vector<uint8_t>(3200, 0xFF),
    };
    // The images cover 30 to 69 in both directions and so overlap these clips; a test for lying
    // outside the clip is not enough to reject them. The last clip is inverted by only one column,
    // which would give a count of zero.
    const Rectangle clips[] = {{50, 50, 40, 60}, {50, 50, 60, 40}, {51, 50, 50, 60}};
    for (const auto& image : images) {
        for (const Rectangle& clip : clips) {
            draw(image, 30, 30, clip);
            EXPECT_TRUE(display.calls.empty()) << "format " << int(image[0]) << ", clip " << clip.XMin << ","
                                               << clip.YMin << "," << clip.XMax << "," << clip.YMax;
        }
    }
}

TEST_F(ImageDraw, DepthZeroDrawsNothing)
{
    // Tries depth zero both plain and compressed. The 8 by 2 image lies fully inside the display,
    // so clipping cannot be the reason that nothing is drawn.
    for (const uint8_t format : {uint8_t{0x00}, kCompressed}) {
        draw(header(format, 8, 2) + std::vector<uint8_t>{0, 0x00, 0xFF, 0xFF, 0xFF}, 0, 0);
        EXPECT_TRUE(display.calls.empty()) << "format " << int(format);
    }
}

}  // namespace
