// Module string: measuring and drawing text in a proportional font.

#include "panel/graphics.h"

namespace {

// The glyph that stands for text byte `ch` (non-zero): its own for 0x20..0x7E,
// '.' for every other byte.
const uint8_t* glyphOf(const Font* font, uint8_t ch)
{
    if (ch < 0x20 || ch > 0x7E) ch = '.';
    return font->Data + font->Offsets[ch - 0x20];
}

bool more(const char* text, int32_t length, int32_t i) { return (length < 0 || i < length) && text[i] != 0; }

// The (off, on) pairs of one glyph's pixel data, in the font's format.
class Pairs {
public:
    Pairs(const uint8_t* glyph, bool packed) : glyph_(glyph), length_(glyph[0]), packed_(packed) {}

    // False once the data is used up.
    bool next(int32_t& off, int32_t& on)
    {
        if (index_ >= length_) return false;
        if (packed_) {
            off = countBits(false);
            on = countBits(true);
            return true;
        }
        const uint8_t b = glyph_[index_++];
        off = b >> 4;
        on = b & 0x0F;
        if (b == 0 && index_ < length_) {  // an escape cut off by the length byte is dropped
            const uint8_t k = glyph_[index_++];
            if (k & 0x80u)
                on = (k & 0x7F) * 8;
            else
                off = k * 8;
        }
        return true;
    }

private:
    // Bits equal to `set` from the current position up to the next other bit
    // or the end of the glyph's data.
    int32_t countBits(bool set)
    {
        int32_t n = 0;
        while (index_ < length_ && ((glyph_[index_] >> (7 - bit_) & 1u) != 0) == set) {
            ++n;
            if (++bit_ == 8) {
                bit_ = 0;
                ++index_;
            }
        }
        return n;
    }

    const uint8_t* glyph_;
    const uint32_t length_;
    const bool packed_;
    uint32_t index_ = 2;
    uint32_t bit_ = 0;
};

// What every glyph of one string is drawn with.
struct Pen {
    const DisplayDriver* display;
    int32_t xMin, yMin, xMax, yMax;  // the clip
    uint32_t colours[2];             // background, foreground
    bool opaque;
    bool packed;
};

// Draws one glyph with its cell's top-left pixel at (x, y). Each run is cut
// at the ends of the cell's rows; a piece of two or more pixels is one
// horizontal line clipped to the clip's columns (what GrLineDrawH would
// send), a lone pixel goes through DrawPixel when it lies inside the clip.
// Rows above the clip are walked without drawing; the glyph ends on reaching
// the first row below it, where every further piece would lie.
void paintGlyph(const Pen& pen, const uint8_t* glyph, int32_t x, int32_t y)
{
    if (y > pen.yMax) return;
    const DisplayDriver* const display = pen.display;
    const int32_t xEnd = x + glyph[1];  // one past the cell's last column
    // A cell within the clip's columns needs no clipping of its pieces.
    const bool within = x >= pen.xMin && xEnd - 1 <= pen.xMax;
    int32_t px = x, py = y;
    Pairs pairs(glyph, pen.packed);
    int32_t off, on;
    while (pairs.next(off, on)) {
        // The pair's background run, then its foreground run.
        int32_t n = off;
        for (uint32_t foreground = 0;; n = on, foreground = 1) {
            const bool shown = foreground != 0 || pen.opaque;
            const uint32_t colour = pen.colours[foreground];
            while (n > 0) {
                // The rest of the run or of the row, whichever ends first: two
                // or more pixels are a line, else one pixel (also where a cell
                // of width 0 leaves no room at all).
                const int32_t room = xEnd - px;
                const int32_t k = n < room ? n : room;
                if (k > 1) {
                    if (shown && py >= pen.yMin) {
                        if (within) {
                            display->DrawLineH(display->DriverData, px, px + k - 1, py, colour);
                        } else {
                            const int32_t x1 = px > pen.xMin ? px : pen.xMin;
                            const int32_t x2 = px + k - 1 < pen.xMax ? px + k - 1 : pen.xMax;
                            if (x1 <= x2) display->DrawLineH(display->DriverData, x1, x2, py, colour);
                        }
                    }
                    n -= k;
                    px += k;
                } else {
                    if (shown && py >= pen.yMin && (within || (px >= pen.xMin && px <= pen.xMax)))
                        display->DrawPixel(display->DriverData, px, py, colour);
                    n -= 1;
                    px += 1;
                }
                if (px >= xEnd) {
                    px = x;
                    if (++py > pen.yMax) return;  // the first row below the clip ends the glyph
                }
            }
            if (foreground != 0) break;
        }
    }
}

}  // namespace

extern "C" {

int32_t GrStringWidthGet(const GrContext* context, const char* text, int32_t length)
{
    int32_t width = 0;
    for (int32_t i = 0; more(text, length, i); ++i)
        width += glyphOf(context->Font, static_cast<uint8_t>(text[i]))[1];
    return width;
}

void GrStringDraw(const GrContext* context, const char* text, int32_t length, int32_t x, int32_t y,
                  uint32_t opaque)
{
    const Rectangle& clip = context->Clip;
    const Font* font = context->Font;
    const Pen pen = {context->Display, clip.XMin, clip.YMin, clip.XMax, clip.YMax,
                     {context->Background, context->Foreground}, opaque != 0, font->Format == 0};
    for (int32_t i = 0; more(text, length, i); ++i) {
        if (x > pen.xMax) break;
        const uint8_t* glyph = glyphOf(font, static_cast<uint8_t>(text[i]));
        const int32_t w = glyph[1];
        if (x + w >= pen.xMin) paintGlyph(pen, glyph, x, y);
        x += w;
    }
}

}  // extern "C"
