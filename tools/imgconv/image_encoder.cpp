/*
 * Turns a bitmap into image bytes by collecting its distinct colours, checking the options against
 * their number, settling the depth, and then appending header, palette and pixels to one vector.
 * Palette depths replace each colour by its index and pack the indices into rows, which may then
 * be compressed; direct colour skips both the palette and the packing. checkOptions has to pass
 * before anything is written, because the later steps rely on a non-empty bitmap, extents that fit
 * 16 bits and a depth that holds the colours.
 */
#include "image_encoder.h"

#include <sstream>
#include <unordered_map>

namespace imgconv {

namespace {

constexpr uint8_t kFormatDirect = 0xC0;
constexpr uint8_t kFormatCompressed = 0x80;
constexpr uint32_t kMaxExtent = 0xFFFF;

uint32_t red(uint32_t c) { return c >> 16 & 0xFF; }
uint32_t green(uint32_t c) { return c >> 8 & 0xFF; }
uint32_t blue(uint32_t c) { return c & 0xFF; }
// The weights add up to 1000, so integer arithmetic is exact and the largest sum is far below the
// limit of uint32_t.
uint32_t luminance(uint32_t c) { return 299 * red(c) + 587 * green(c) + 114 * blue(c); }  // 0..255000

// The first appearance in row order fixes a colour's place, and with it the pixel value at depths
// 2, 4 and 8, so the same bitmap gives the same palette on each run. The hash map only answers
// whether a colour is new; its own order is never used.
std::vector<uint32_t> coloursInOrderOfUse(const Bitmap& bitmap)
{
    std::unordered_map<uint32_t, size_t> seen;
    std::vector<uint32_t> colours;
    for (const uint32_t c : bitmap.pixels)
        if (seen.emplace(c, colours.size()).second) colours.push_back(c);
    return colours;
}

// 2 colours give depth 1, 3 give 2, 17 give 8, and 257 fall through to direct colour.
int leastDepth(size_t colours)
{
    for (const int depth : {1, 2, 4, 8})
        if (colours <= (size_t{1} << depth)) return depth;
    return kDirectColour;
}

void checkOptions(const Bitmap& bitmap, const EncodeOptions& options, size_t colours)
{
    // Zero extents are refused here also because oneBitColours reads the first colour without a
    // check.
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > kMaxExtent || bitmap.height > kMaxExtent) {
        throw Error("the image is " + std::to_string(bitmap.width) + " x " + std::to_string(bitmap.height) +
                    " pixels; the format holds 1 to 65535 pixels each way");
    }
    const int depth = options.depth;
    if (depth != 0 && depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != kDirectColour)
        throw Error("depth " + std::to_string(depth) + " is not one of 1, 2, 4, 8 or 16");
    // The depth is known to be a listed one by now, so the shift is in range. Depth 0 needs no
    // test, since leastDepth picks one that fits.
    if (depth != 0 && depth != kDirectColour && colours > (size_t{1} << depth)) {
        throw Error("the image uses " + std::to_string(colours) + " colours; depth " + std::to_string(depth) +
                    " holds at most " + std::to_string(size_t{1} << depth));
    }
    // Options that the depth would leave unused are refused rather than dropped.
    const int chosen = depth != 0 ? depth : leastDepth(colours);
    const std::string counted = std::to_string(colours) + " colours";
    // An automatic depth can end in direct colour too: 300 colours with compress set are refused,
    // and the message then gives the colour count as the reason.
    if (chosen == kDirectColour && options.compress) {
        throw Error(std::string(depth != 0 ? "" : "the image uses " + counted + ", more than a palette holds, and ") +
                    "direct colour (depth 16) images are never compressed: --compress applies to palette depths only");
    }
    if (chosen != 1 && options.invertOneBit) {
        throw Error("--invert applies to depth 1 only, not depth " + std::to_string(chosen) +
                    (depth != 0 ? "" : " (the least that holds the image's " + counted + ")"));
    }
}

// Depth 1: the darker colour (of one: a dark one) is the foreground, value 1.
std::vector<uint32_t> oneBitColours(const std::vector<uint32_t>& colours, bool invert)
{
    constexpr uint32_t kHalf = 255000 / 2;
    uint32_t background, foreground;
    // Two colours of equal luminance make the second one the foreground, because the comparison is
    // strict. A single colour is paired with white or black: 0x7F7F7F has luminance 127000, below
    // 127500, and becomes the foreground on white, while 0x808080 with 128000 becomes the
    // background under black.
    if (colours.size() == 2) {
        const bool firstDarker = luminance(colours[0]) < luminance(colours[1]);
        foreground = firstDarker ? colours[0] : colours[1];
        background = firstDarker ? colours[1] : colours[0];
    } else if (luminance(colours[0]) < kHalf) {
        foreground = colours[0];
        background = 0xFFFFFF;
    } else {
        foreground = 0x000000;
        background = colours[0];
    }
    if (invert) std::swap(background, foreground);
    // The position is the pixel value: background at 0, foreground at 1.
    return {background, foreground};
}

void put16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Expects a depth of 1, 2, 4 or 8, which divides 8, so a pixel never straddles two bytes. The map
// must hold each colour of the bitmap, or value.at throws.
std::vector<uint8_t> packRows(const Bitmap& bitmap, int depth, const std::unordered_map<uint32_t, uint32_t>& value)
{
    // Rounds up to whole bytes: 10 pixels at depth 1 take (10 + 7) / 8 = 2 bytes, and the 6 spare
    // bits stay zero.
    const size_t rowBytes = (static_cast<size_t>(depth) * bitmap.width + 7) / 8;
    std::vector<uint8_t> data(rowBytes * bitmap.height, 0);
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        uint8_t* row = &data[y * rowBytes];
        for (uint32_t x = 0; x < bitmap.width; ++x) {
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(depth);
            const uint32_t v = value.at(bitmap.at(x, y));
            // At depth 2, pixel 5 starts at bit 10, so it goes into byte 1 shifted left by 8 - 2 -
            // 2 = 4. The OR keeps the pixels already placed there, which needs the buffer to start
            // zeroed.
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - static_cast<size_t>(depth) - bit % 8));
        }
    }
    return data;
}

}  // namespace

// Keeps the top 5, 6 and 5 bits without rounding: 0xFF8040 gives 31, 32 and 8, packed as 0xFC08.
uint16_t rgb565(uint32_t colour)
{
    return static_cast<uint16_t>((red(colour) >> 3) << 11 | (green(colour) >> 2) << 5 | blue(colour) >> 3);
}

// The bitmap must hold width * height pixels. Throws Error, before any byte is produced, when
// checkOptions refuses the options.
EncodedImage encodeImage(const Bitmap& bitmap, const EncodeOptions& options)
{
    const std::vector<uint32_t> colours = coloursInOrderOfUse(bitmap);
    checkOptions(bitmap, options, colours.size());

    EncodedImage image;
    image.colours = colours.size();
    image.depth = options.depth != 0 ? options.depth : leastDepth(colours.size());
    image.compressed = options.compress;
    const int depth = image.depth;

    std::vector<uint8_t>& out = image.bytes;
    out.push_back(depth == kDirectColour ? kFormatDirect
                                         : static_cast<uint8_t>(depth | (options.compress ? kFormatCompressed : 0)));
    put16(out, bitmap.width);
    put16(out, bitmap.height);

    if (depth == kDirectColour) {
        for (const uint32_t c : bitmap.pixels) put16(out, rgb565(c));
        // The 5 bytes of header are taken off, leaving two bytes a pixel; the palette stays empty
        // on this path.
        image.plainPixelBytes = image.pixelBytes = out.size() - 5;
        return image;
    }

    image.palette = depth == 1 ? oneBitColours(colours, options.invertOneBit) : colours;
    std::unordered_map<uint32_t, uint32_t> value;
    // Going from the last entry to the first would leave a repeated colour with its lowest index.
    for (size_t i = image.palette.size(); i-- > 0;) value[image.palette[i]] = static_cast<uint32_t>(i);
    if (depth != 1) {
        // Storing the count less one lets 256 entries fit a byte. Only colours in use are stored:
        // 5 colours at depth 4 write the byte 4 and then 15 bytes of colour.
        out.push_back(static_cast<uint8_t>(image.palette.size() - 1));
        for (const uint32_t c : image.palette) {
            out.push_back(static_cast<uint8_t>(blue(c)));
            out.push_back(static_cast<uint8_t>(green(c)));
            out.push_back(static_cast<uint8_t>(red(c)));
        }
    }
    const std::vector<uint8_t> plain = packRows(bitmap, depth, value);
    // The packed rows are compressed as one run, padding bits included. The result is kept
    // whatever its length, as the format byte already marks it as compressed.
    const std::vector<uint8_t> data = options.compress ? compressWindow(plain, options.parse) : plain;
    image.plainPixelBytes = plain.size();
    image.pixelBytes = data.size();
    out.insert(out.end(), data.begin(), data.end());
    return image;
}

// The first byte count covers the whole image with header and palette; the figures in brackets
// cover the pixel data alone.
std::string describe(const Bitmap& bitmap, const EncodedImage& image)
{
    std::ostringstream os;
    os << bitmap.width << " x " << bitmap.height << ", " << image.colours << (image.colours == 1 ? " colour" : " colours")
       << ", ";
    if (image.depth == kDirectColour) {
        os << "direct colour RGB565: " << image.bytes.size() << " bytes";
    } else {
        os << "palette depth " << image.depth << (image.compressed ? ", compressed" : "") << ": "
           << image.bytes.size() << " bytes (pixel data " << image.pixelBytes;
        if (image.compressed) os << ", plain " << image.plainPixelBytes;
        os << ")";
    }
    return os.str();
}

}  // namespace imgconv
