/*
 * Stands in for a display: the static entries in driver_ get the object back from their data
 * pointer, append a DriverCall to `calls`, note broken rules in `violations` and paint pixels_.
 * Lines and fills share paint(), while pixel rows are decoded on their own. A broken rule never
 * throws or stops the recording, so a test can look at the calls, the violations and the pixels
 * afterwards. Colours handed to the entries are stored as they come; only translateColour and the
 * palette lookup of 2, 4 and 8 bpp rows apply native().
 */
#include "recording_display.h"

#include <algorithm>
#include <sstream>

namespace capture {

// Leaves `bytes` out: a call built with pixelRow() has none, while a recorded one carries a copy
// of its data, and the two must still compare equal.
bool DriverCall::operator==(const DriverCall& o) const
{
    return kind == o.kind && a == o.a && b == o.b && c == o.c && d == o.d && colour == o.colour && bpp == o.bpp &&
           data == o.data && palette == o.palette;
}

namespace {

// Operands a kind does not use must be zero, and the row fields keep their defaults, because
// operator== compares them for every kind.
DriverCall make(DriverCall::Kind kind, int32_t a, int32_t b, int32_t c, int32_t d, uint32_t colour)
{
    DriverCall call{};
    call.kind = kind;
    call.a = a;
    call.b = b;
    call.c = c;
    call.d = d;
    call.colour = colour;
    return call;
}

}  // namespace

DriverCall pixel(int32_t x, int32_t y, uint32_t colour) { return make(DriverCall::Pixel, x, y, 0, 0, colour); }
DriverCall lineH(int32_t x1, int32_t x2, int32_t y, uint32_t colour) { return make(DriverCall::LineH, x1, x2, y, 0, colour); }
DriverCall lineV(int32_t x, int32_t y1, int32_t y2, uint32_t colour) { return make(DriverCall::LineV, x, y1, y2, 0, colour); }
DriverCall fill(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour)
{
    return make(DriverCall::Fill, xMin, yMin, xMax, yMax, colour);
}
DriverCall pixelRow(int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp, const uint8_t* data,
                    const void* palette)
{
    DriverCall call = make(DriverCall::PixelRow, x, y, x0, count, 0);
    call.bpp = bpp;
    call.data = data;
    call.palette = palette;
    return call;
}

std::ostream& operator<<(std::ostream& os, const DriverCall& call)
{
    // Indexed by DriverCall::Kind, so the order must follow the enum. pixel(3, 4, 0xFF) prints as
    // DrawPixel(3, 4, colour 0xff); std::dec then puts the stream back to decimal for whatever is
    // printed next.
    static const char* const names[] = {"DrawPixel", "DrawPixelRow", "DrawLineH", "DrawLineV", "FillRect", "Flush"};
    os << names[call.kind] << "(" << call.a << ", " << call.b;
    if (call.kind != DriverCall::Pixel) os << ", " << call.c;
    if (call.kind == DriverCall::Fill || call.kind == DriverCall::PixelRow) os << ", " << call.d;
    if (call.kind == DriverCall::PixelRow)
        os << ", bpp " << call.bpp << ", data " << static_cast<const void*>(call.data) << ", palette " << call.palette;
    else
        os << ", colour 0x" << std::hex << call.colour << std::dec;
    return os << ")";
}

RecordingDisplay::RecordingDisplay(uint16_t width, uint16_t height)
    : pixels_(static_cast<size_t>(width) * height, unset)
{
    driver_.Size = sizeof(DisplayDriver);
    // The entries are static and find the object through this pointer. A copied object would still
    // record into the original, and the class deletes copying.
    driver_.DriverData = this;
    driver_.Width = width;
    driver_.Height = height;
    driver_.DrawPixel = drawPixel;
    driver_.DrawPixelRow = drawPixelRow;
    driver_.DrawLineH = drawLineH;
    driver_.DrawLineV = drawLineV;
    driver_.FillRect = fillRect;
    driver_.TranslateColour = translateColour;
    driver_.Flush = flush;
}

uint32_t RecordingDisplay::native(uint32_t colour)
{
    // 0x112233 becomes 0x40332211. The top byte of the input is dropped and the result's is 0x40,
    // so a native colour never equals `unset`.
    return 0x40000000u | (colour & 0xFFu) << 16 | (colour & 0xFF00u) | (colour >> 16 & 0xFFu);
}

uint32_t RecordingDisplay::at(int32_t x, int32_t y) const
{
    // Outside the display the answer is `unset` too, the same as for a pixel not drawn yet.
    return inside(x, y) ? pixels_[static_cast<size_t>(y) * driver_.Width + static_cast<size_t>(x)] : unset;
}

void RecordingDisplay::clear()
{
    calls.clear();
    violations.clear();
    translateCount = 0;
    std::fill(pixels_.begin(), pixels_.end(), unset);
}

RecordingDisplay& RecordingDisplay::self(void* data) { return *static_cast<RecordingDisplay*>(data); }

bool RecordingDisplay::inside(int32_t x, int32_t y) const
{
    return x >= 0 && y >= 0 && x < driver_.Width && y < driver_.Height;
}

void RecordingDisplay::set(int32_t x, int32_t y, uint32_t colour)
{
    // Clips silently, so a call that runs over an edge still paints the part inside; the callers
    // report the overrun through check().
    if (inside(x, y)) pixels_[static_cast<size_t>(y) * driver_.Width + static_cast<size_t>(x)] = colour;
}

// The text is made at once, so it stays valid after `calls` grows or is cleared.
void RecordingDisplay::check(bool ok, const DriverCall& call, const char* what)
{
    if (ok) return;
    std::ostringstream os;
    os << call << ": " << what;
    violations.push_back(os.str());
}

void RecordingDisplay::drawPixel(void* data, int32_t x, int32_t y, uint32_t colour)
{
    RecordingDisplay& d = self(data);
    d.calls.push_back(pixel(x, y, colour));
    d.check(d.inside(x, y), d.calls.back(), "outside the display");
    d.set(x, y, colour);
}

void RecordingDisplay::drawPixelRow(void* data, int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp,
                                    const uint8_t* pixels, const void* palette)
{
    RecordingDisplay& d = self(data);
    d.calls.push_back(pixelRow(x, y, x0, count, bpp, pixels, palette));
    DriverCall& call = d.calls.back();
    const bool depthOk = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16;
    d.check(depthOk, call, "unknown depth");
    d.check(count >= 1, call, "count below one");
    d.check(d.inside(x, y) && d.inside(x + count - 1, y), call, "outside the display");
    d.check(pixels != nullptr, call, "no pixel data");
    // Without a known depth, a count and data there is nothing to decode; the call and its
    // violations are already recorded. A row that is only outside the display goes on and is
    // clipped by set().
    if (!depthOk || count < 1 || pixels == nullptr) return;

    // Pixels are packed most significant first; below 8 bpp the first pixel
    // is pixel x0 % (8 / bpp) of the first byte.
    const int32_t first = bpp < 8 ? x0 % (8 / bpp) : 0;
    // Bits from the start of the first byte to the end of the last pixel, rounded up to bytes
    // below. At 2 bpp with x0 5 and count 6, `first` is 1, giving 14 bits and 2 bytes. The copy
    // keeps what the call read even if the caller reuses its buffer.
    const int32_t bits = (first + count) * bpp;
    call.bytes.assign(pixels, pixels + (bits + 7) / 8);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t colour;
        // 16 bpp pixels are stored low byte first and used as they are, without palette or
        // native(): bytes 0x34, 0x12 give 0x1234.
        if (bpp == 16) {
            colour = static_cast<uint32_t>(pixels[2 * i] | pixels[2 * i + 1] << 8);
        } else {
            // No pixel straddles two bytes, as these depths divide 8. At 2 bpp with `first` 1,
            // pixel 0 starts at bit 2, so the shift is 8 - 2 - 2 = 4 and byte 0x1B yields 1.
            const int32_t bit = (first + i) * bpp;
            const uint32_t value =
                static_cast<uint32_t>(pixels[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1u);
            // The palette's layout depends on the depth: two 32-bit colours used unchanged at 1
            // bpp, otherwise 3-byte entries, low byte first, that still need native().
            if (bpp == 1) {
                colour = static_cast<const uint32_t*>(palette)[value];
            } else {
                const uint8_t* entry = static_cast<const uint8_t*>(palette) + 3 * value;
                colour = native(static_cast<uint32_t>(entry[0] | entry[1] << 8 | entry[2] << 16));
            }
        }
        d.set(x + i, y, colour);
    }
}

// Lines and fills: records the call, checks the ordered rectangle it covers
// against the contract, and paints it.
void RecordingDisplay::paint(const DriverCall& call, int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax,
                             uint32_t colour, const char* reversed)
{
    calls.push_back(call);
    check(xMin <= xMax && yMin <= yMax, calls.back(), reversed);
    check(inside(xMin, yMin) && inside(xMax, yMax), calls.back(), "outside the display");
    // Both ends are included. A reversed range makes the loop empty, so it is recorded but paints
    // nothing; on a 320-wide display, x 318 to 321 paints 318 and 319.
    for (int32_t y = yMin; y <= yMax; ++y)
        for (int32_t x = xMin; x <= xMax; ++x) set(x, y, colour);
}

void RecordingDisplay::drawLineH(void* data, int32_t x1, int32_t x2, int32_t y, uint32_t colour)
{
    // A line is a rectangle one pixel thick: y is passed twice, so only the x ends can be
    // reversed.
    self(data).paint(lineH(x1, x2, y, colour), x1, y, x2, y, colour, "reversed ends");
}

void RecordingDisplay::drawLineV(void* data, int32_t x, int32_t y1, int32_t y2, uint32_t colour)
{
    self(data).paint(lineV(x, y1, y2, colour), x, y1, x, y2, colour, "reversed ends");
}

void RecordingDisplay::fillRect(void* data, const Rectangle* rect, uint32_t colour)
{
    // The corners are copied into the record, so `rect` need not outlive the call.
    self(data).paint(fill(rect->XMin, rect->YMin, rect->XMax, rect->YMax, colour), rect->XMin, rect->YMin,
                     rect->XMax, rect->YMax, colour, "reversed corners");
}

uint32_t RecordingDisplay::translateColour(void* data, uint32_t colour)
{
    ++self(data).translateCount;
    return native(colour);
}

void RecordingDisplay::flush(void* data)
{
    // Changes no pixel; its place in `calls` shows which drawing came before it.
    RecordingDisplay& d = self(data);
    d.calls.push_back(make(DriverCall::Flush, 0, 0, 0, 0, 0));
}

}  // namespace capture
