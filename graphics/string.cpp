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

// Walks one glyph's (off, on) pairs over its cell and draws them through a
// private context, whose Foreground each span borrows.
class GlyphPainter {
public:
    GlyphPainter(GrContext& context, const GrContext& colours, const uint8_t* glyph, int32_t x, int32_t y,
                 bool opaque)
        : context_(context), foreground_(colours.Foreground), background_(colours.Background), glyph_(glyph),
          length_(glyph[0]), width_(glyph[1]), x_(x), y_(y), opaque_(opaque), packed_(colours.Font->Format == 0)
    {
    }

    void paint()
    {
        while (index_ < length_) {
            if (y_ + row_ > context_.Clip.YMax) return;
            uint32_t off, on;
            readPair(off, on);
            if (!run(off, background_, opaque_) || !run(on, foreground_, true)) return;
        }
    }

private:
    void readPair(uint32_t& off, uint32_t& on)
    {
        if (packed_) {
            off = countBits(false);
            on = countBits(true);
            return;
        }
        const uint8_t b = glyph_[index_++];
        off = 0;
        on = 0;
        if (b != 0) {
            off = b >> 4;
            on = b & 0x0Fu;
        } else if (index_ < length_) {  // an escape cut off by the length byte is dropped
            const uint8_t k = glyph_[index_++];
            if (k & 0x80u)
                on = (k & 0x7Fu) * 8u;
            else
                off = k * 8u;
        }
    }

    // Bits equal to `set` from the current position up to the next other bit
    // or the end of the glyph's data.
    uint32_t countBits(bool set)
    {
        uint32_t n = 0;
        while (index_ < length_ && ((glyph_[index_] >> (7 - bit_) & 1u) != 0) == set) {
            ++n;
            if (++bit_ == 8) {
                bit_ = 0;
                ++index_;
            }
        }
        return n;
    }

    // Draws a run of n pixels; false when the glyph has reached the first
    // row below the clip.
    bool run(uint32_t n, uint32_t colour, bool visible)
    {
        const Rectangle& clip = context_.Clip;
        while (n > 0) {
            const int32_t py = y_ + row_;
            if (py > clip.YMax) return false;
            const bool shown = visible && py >= clip.YMin;
            const int32_t px = x_ + column_;
            if (n > 1 && column_ + 1 < width_) {
                const uint32_t rest = static_cast<uint32_t>(width_ - column_);
                const uint32_t k = n < rest ? n : rest;
                if (shown) {
                    context_.Foreground = colour;
                    GrLineDrawH(&context_, px, px + static_cast<int32_t>(k) - 1, py);
                }
                n -= k;
                column_ += static_cast<int32_t>(k);
            } else {
                if (shown && px >= clip.XMin && px <= clip.XMax) {
                    const DisplayDriver* display = context_.Display;
                    display->DrawPixel(display->DriverData, px, py, colour);
                }
                n -= 1;
                column_ += 1;
            }
            if (column_ >= width_) {
                column_ = 0;
                ++row_;
            }
        }
        return true;
    }

    GrContext& context_;
    const uint32_t foreground_, background_;
    const uint8_t* glyph_;
    const uint32_t length_;
    const int32_t width_;
    const int32_t x_, y_;
    const bool opaque_;
    const bool packed_;
    uint32_t index_ = 2;
    uint32_t bit_ = 0;
    int32_t row_ = 0, column_ = 0;
};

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
    GrContext copy = *context;  // spans set its Foreground; the caller's stays as it is
    const Font* font = copy.Font;
    for (int32_t i = 0; more(text, length, i); ++i) {
        if (x > copy.Clip.XMax) break;
        const uint8_t* glyph = glyphOf(font, static_cast<uint8_t>(text[i]));
        const int32_t w = glyph[1];
        if (x + w >= copy.Clip.XMin) GlyphPainter(copy, *context, glyph, x, y, opaque != 0).paint();
        x += w;
    }
}

}  // extern "C"
