// Module string: measuring and drawing text in a proportional font.

#include "panel/graphics.h"

namespace {

// Where in a font's data (by its `offsets`) the glyph lies that stands for
// text byte `ch` (non-zero): its own for 0x20..0x7E, '.' for every other byte.
uint32_t glyphOf(const uint16_t* offsets, uint32_t ch)
{
    // The index tested is the one read: the table is then read in one load.
    uint32_t index = ch - 0x20u;
    if (index > 0x7Eu - 0x20u) index = '.' - 0x20u;
    return offsets[index];
}

// Calls `each` with every byte of the text: up to its zero byte, and for a
// length of 0 or more at most that many. A text ended by its zero byte (what
// every widget passes) is walked without a count.
template <typename Each>
[[gnu::always_inline]] inline void forEachByte(const char* text, int32_t length, Each each)
{
    if (length < 0) {
        for (; *text != 0; ++text)
            if (!each(static_cast<uint8_t>(*text))) return;
    } else {
        for (const char* end = text + length; text != end && *text != 0; ++text)
            if (!each(static_cast<uint8_t>(*text))) return;
    }
}

// The walk through a bit-packed glyph: the bit reached, of its bytes each
// read from its top bit.
struct BitWalk {
    const uint8_t* glyph;
    uint32_t at;
};

// The next pair of a bit-packed glyph, off in the low half and on in the
// high: the 0 bits from the bit reached up to the next 1 bit or the end of
// the glyph's data, then the 1 bits up to the next 0 bit or the end. Out of
// line, so that the bit walk takes no registers from the glyph walk.
[[gnu::noinline]] uint32_t packedPair(BitWalk& walk)
{
    const uint8_t* const glyph = walk.glyph;
    const uint32_t end = glyph[0] * 8u;
    uint32_t at = walk.at, pair = 0;
    // The bit at `at` moved up to bit 7 and masked: 0 or 0x80, like `set`.
    for (uint32_t set = 0; set <= 0x80; set += 0x80)
        for (; at < end && (glyph[at >> 3] << (at & 7) & 0x80u) == set; ++at) pair += 1u << (set >> 3);
    walk.at = at;
    return pair;
}

using LineEntry = void (*)(void* target, int32_t x1, int32_t x2, int32_t y, uint32_t colour);
using PixelEntry = void (*)(void* target, int32_t x, int32_t y, uint32_t colour);

// Where the pieces of one colour go: the driver's own entries for a glyph
// that lies inside the clip, the clipping entries below for one that does
// not, entries that draw nothing for the background of transparent text. So
// the glyph walk decides nothing per piece but line or pixel.
struct Ink {
    // In this order the compiler loads the colour and the target of a pixel,
    // and the target and the entry of a line, two words at a time.
    uint32_t colour;
    void* target;
    PixelEntry pixel;
    LineEntry line;
};

// What the glyph walk reads only at the end of a row (the cell's width, the
// clip's last row) and, for a bit-packed glyph, the bit walk. Kept in memory
// beside the inks, so that the registers go to what every piece reads.
struct Rows {
    int32_t cells, yMax;
    BitWalk bits;  // glyph null for a run-encoded font
};

// The inks of background and foreground that a glyph is drawn with, and
// beside them what its walk keeps in memory.
struct Inks {
    Ink background, foreground;
    Rows rows;
};

// What every glyph of one string is drawn with: the private copy of the
// context, whose clip bounds them and whose Foreground the pieces of cut
// glyphs borrow on their way through GrLineDrawH, and the inks for glyphs
// inside the clip and for glyphs it cuts.
struct Pen {
    GrContext context;
    Inks inside, cut;
    // The inks of a glyph whose columns lie inside the clip: the inside ones
    // when the text's first row does too, else the cut ones.
    Inks* columnsInside;
    // One past the clip's last column: a cell that ends there or before
    // lies inside its columns.
    int32_t columnsEnd;
    uint8_t format;  // the font's: 0 for bit-packed glyphs
};

// The pieces of a glyph that the clip cuts: lines through GrLineDrawH on the
// private copy, a lone pixel only when it lies inside the clip. Rows below the clip never come here (they end
// the glyph).
void clippedLine(void* target, int32_t x1, int32_t x2, int32_t y, uint32_t colour)
{
    GrContext& copy = *static_cast<GrContext*>(target);
    copy.Foreground = colour;
    GrLineDrawH(&copy, x1, x2, y);
}

void clippedPixel(void* target, int32_t x, int32_t y, uint32_t colour)
{
    const GrContext& copy = *static_cast<const GrContext*>(target);
    const Rectangle& clip = copy.Clip;
    if (y < clip.YMin || x < clip.XMin || x > clip.XMax) return;
    const DisplayDriver* display = copy.Display;
    display->DrawPixel(display->DriverData, x, y, colour);
}

void noLine(void*, int32_t, int32_t, int32_t, uint32_t) {}
void noPixel(void*, int32_t, int32_t, uint32_t) {}

// Draws a run of n pixels in `ink`, piece by piece, from `room` pixels before
// the end of row py at xEnd: a piece of two or more pixels is one horizontal
// line, a lone pixel one DrawPixel, each run cut at the ends of the cell's
// rows. False when the run reached the first row below the clip, where the
// glyph ends. Inlined once for each colour, so that the walk keeps no colour
// of its own and tests none.
[[gnu::always_inline]] inline bool run(const Ink& ink, int32_t n, int32_t& room, int32_t& py, int32_t xEnd,
                                       const Rows& rows)
{
    while (n >= room) {  // the run reaches the end of the row
        const int32_t x = xEnd - room;
        if (room > 1)
            ink.line(ink.target, x, xEnd - 1, py, ink.colour);
        else
            ink.pixel(ink.target, x, py, ink.colour);
        n -= room;
        room = rows.cells;
        if (++py > rows.yMax) return false;
    }
    if (n > 1) {
        const int32_t x = xEnd - room;
        ink.line(ink.target, x, x + n - 1, py, ink.colour);
        room -= n;
    } else if (n == 1) {
        ink.pixel(ink.target, xEnd - room, py, ink.colour);
        room -= 1;
    }
    return true;
}

// The pair that stands for no pixels at all (an escape of 0 background
// pixels): what the walk of a bit-packed glyph reads again and again, each
// time taking the pair from the bit walk instead.
constinit const uint8_t kNoPixels[2] = {0, 0};

// Draws one glyph with its cell's top-left pixel at (x, y), in a background
// and a foreground ink, both clipped as GrLineDrawH and the pixel test would
// clip them. Rows above the clip are walked without drawing; the glyph ends on
// reaching the first row below it, where every further piece would lie. Out of
// line, so that the string's loop takes no registers from the glyph walk.
[[gnu::noinline]] void paintGlyph(Pen& pen, const uint8_t* glyph, int32_t x, int32_t y)
{
    const Rectangle& clip = pen.context.Clip;
    // A cell of width 0 still takes one pixel a row, at x.
    const int32_t cells = glyph[1] > 0 ? glyph[1] : 1;
    const int32_t xEnd = x + cells;
    Inks* inks = &pen.cut;
    if (x >= clip.XMin) {
        if (xEnd <= pen.columnsEnd) inks = pen.columnsInside;
    } else if (x + glyph[1] < clip.XMin) {
        return;  // a glyph that ends left of the clip is passed by its width alone
    }
    // Held in a register of its own, not worked out afresh from the pen for
    // every piece.
    asm("" : "+r"(inks));
    Rows& rows = inks->rows;
    rows.cells = cells;
    const uint8_t* p = glyph + 2;
    const uint8_t* end = glyph + glyph[0];
    if (pen.format == 0) {
        rows.bits = {glyph, 16};
        p = kNoPixels;
        end = kNoPixels + 2;
        if (glyph[0] <= 2) return;
    }
    int32_t room = cells, py = y;
    while (p < end) {
        // The next pair: its background run n, then its foreground run `on`.
        const uint32_t b = *p++;
        // A fresh value, not the old one plus 1, so that p stays in one register.
        asm("" : "+r"(p));
        int32_t n = static_cast<int32_t>(b >> 4), on = static_cast<int32_t>(b & 0x0F);
        if (b == 0) {
            if (p == end) return;  // an escape cut off by the length byte is dropped
            const uint32_t k = *p++;
            if (k == 0 && rows.bits.glyph != nullptr) {
                const uint32_t pair = packedPair(rows.bits);
                n = static_cast<int32_t>(pair & 0xFFFF);
                on = static_cast<int32_t>(pair >> 16);
                if (rows.bits.at < rows.bits.glyph[0] * 8u) p = kNoPixels;  // more bits: read the pair again
            } else if (k & 0x80u) {
                on = static_cast<int32_t>(k & 0x7F) * 8;
            } else {
                n = static_cast<int32_t>(k) * 8;
            }
        }
        if (!run(inks->background, n, room, py, xEnd, rows) || !run(inks->foreground, on, room, py, xEnd, rows)) return;
    }
}

}  // namespace

extern "C" {

int32_t GrStringWidthGet(const GrContext* context, const char* text, int32_t length)
{
    const Font* font = context->Font;
    int32_t width = 0;
    // Each glyph's width is its second byte.
    const uint8_t* const widths = font->Data + 1;
    const uint16_t* const offsets = font->Offsets;
    forEachByte(text, length, [&](uint32_t ch) __attribute__((always_inline)) {
        width += widths[glyphOf(offsets, ch)];
        return true;
    });
    return width;
}

void GrStringDraw(const GrContext* context, const char* text, int32_t length, int32_t x, int32_t y,
                  uint32_t opaque)
{
    const Font* font = context->Font;
    const DisplayDriver* display = context->Display;
    Pen pen;
    pen.context = *context;
    const Rectangle& clip = pen.context.Clip;
    for (int cut = 0; cut < 2; ++cut) {
        void* const target = cut ? &pen.context : display->DriverData;
        const LineEntry line = cut ? clippedLine : display->DrawLineH;
        const PixelEntry pixel = cut ? clippedPixel : display->DrawPixel;
        Inks& inks = cut ? pen.cut : pen.inside;
        inks.background = Ink{context->Background, target, opaque != 0 ? pixel : noPixel, opaque != 0 ? line : noLine};
        inks.foreground = Ink{context->Foreground, target, pixel, line};
        inks.rows.yMax = clip.YMax;
        // A run-encoded glyph walks no bits: each bit-packed one sets its own.
        inks.rows.bits.glyph = nullptr;
    }
    pen.columnsEnd = clip.XMax + 1;
    pen.format = font->Format;
    // Text whose first row lies below the clip has every row there.
    if (y > clip.YMax) return;
    pen.columnsInside = y >= clip.YMin ? &pen.inside : &pen.cut;
    // Read once: the pen's address is out to the driver, so each glyph would
    // read them afresh.
    const int32_t xMax = clip.XMax;
    const uint8_t* const data = font->Data;
    const uint16_t* const offsets = font->Offsets;
    forEachByte(text, length, [&](uint32_t ch) __attribute__((always_inline)) {
        if (x > xMax) return false;
        const uint8_t* glyph = data + glyphOf(offsets, ch);
        const int32_t w = glyph[1];
        paintGlyph(pen, glyph, x, y);
        x += w;
        return true;
    });
}

}  // extern "C"
