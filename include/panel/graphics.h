// Graphics: display driver record, drawing context, fonts, images.
#pragma once

#include <type_traits>

#include "panel/types.h"

extern "C" {

struct Font;

// The display driver record, supplied by the resident firmware and copied
// into g_sDisplayDriverROM at start. Every entry takes DriverData first.
// Coordinates are signed display coordinates; colours are native colours
// (as returned by TranslateColour) unless stated otherwise. The graphics
// library clips before it calls: every coordinate passed lies inside the
// clip of the drawing context, ranges are ordered and counts are >= 1.
struct DisplayDriver {
    uint32_t Size;     // supplied by the resident firmware; copied, never read
    void* DriverData;  // opaque, first argument of every entry
    uint16_t Width;
    uint16_t Height;
    // Sets pixel (x, y).
    void (*DrawPixel)(void* data, int32_t x, int32_t y, uint32_t colour);
    // Sets `count` pixels of row y from column x rightwards from packed pixel
    // data at `bpp` bits per pixel, most significant bits first. `x0` is the
    // image column of the first pixel modulo 8: below 8 bpp the first pixel
    // is pixel (x0 % (8 / bpp)) of the first data byte. `palette` is two
    // native words (background, foreground) at 1 bpp, 3-byte little-endian
    // application colours at 2, 4 and 8 bpp, and null at 16 bpp, where each
    // pixel is two bytes, little-endian, taken as the native colour.
    void (*DrawPixelRow)(void* data, int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp,
                         const uint8_t* pixels, const void* palette);
    // Sets pixels x1..x2 of row y; x1 <= x2.
    void (*DrawLineH)(void* data, int32_t x1, int32_t x2, int32_t y, uint32_t colour);
    // Sets pixels y1..y2 of column x; y1 <= y2.
    void (*DrawLineV)(void* data, int32_t x, int32_t y1, int32_t y2, uint32_t colour);
    // Sets every pixel of the ordered, inclusive rectangle.
    void (*FillRect)(void* data, const Rectangle* rect, uint32_t colour);
    // Turns a 24-bit application colour into the native colour word.
    uint32_t (*TranslateColour)(void* data, uint32_t colour);
    // End of drawing: makes what was drawn visible.
    void (*Flush)(void* data);
};

// Drawing context: a plain value owned by whoever draws.
struct GrContext {
    uint32_t Size;  // 28, set by GrContextInit
    const DisplayDriver* Display;
    Rectangle Clip;       // inclusive, inside the display
    uint32_t Foreground;  // native colour
    uint32_t Background;  // native colour
    const struct Font* Font;
};

// Proportional bitmap font; glyphs for 0x20..0x7F, encoded as docs/font-format.md says.
struct Font {
    uint8_t Format;  // 0 = bit-packed glyphs, other = run-encoded glyphs
    uint8_t MaxWidth;
    uint8_t Height;
    uint8_t Baseline;
    uint16_t Offsets[96];  // byte offset of each glyph within Data
    const uint8_t* Data;
};

// Size 28, the whole display as clip, colours 0, no font.
void GrContextInit(GrContext* context, const DisplayDriver* display);
// Clip = `rect` with each coordinate clamped on its own into the display;
// neither reordered nor tested, so an inverted rectangle stays inverted.
void GrContextClipRegionSet(GrContext* context, const Rectangle* rect);
// Foreground = the display's translation of application colour `colour`.
void hmi_SetForeground(GrContext* context, uint32_t colour);

// Lines and rectangles in Foreground, ends or corners in either order,
// clipped to the context's clip: one driver call per line or rectangle, none
// when nothing is left, and none at all against an inverted clip.
void GrLineDrawH(const GrContext* context, int32_t x1, int32_t x2, int32_t y);
void GrLineDrawV(const GrContext* context, int32_t x, int32_t y1, int32_t y2);
// The one-pixel outline of an ordered rectangle, clockwise from the top,
// every outline pixel once.
void GrRectDraw(const GrContext* context, const Rectangle* rect);
void GrRectFill(const GrContext* context, const Rectangle* rect);
// GrRectFill of (x1, y1, x2, y2), each taken as its low 16 bits.
void hmi_FillRect(const GrContext* context, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// Text in the context's font (which must be set) ends at its first zero byte
// or after `length` characters (negative: no limit). Bytes outside 0x20..0x7E
// stand for '.'.
// Sum of the advances of the text's glyphs.
int32_t GrStringWidthGet(const GrContext* context, const char* text, int32_t length);
// Draws the text with its first cell's top-left pixel at (x, y), foreground
// pixels in Foreground and, when `opaque` is non-zero, background pixels in
// Background, clipped to the clip. The context is not changed.
void GrStringDraw(const GrContext* context, const char* text, int32_t length, int32_t x, int32_t y,
                  uint32_t opaque);

// Draws `image` (format: docs/image-format.md) with its top-left pixel at
// (x, y), clipped to the clip; depth-1 pixels 0 and 1 in Background and Foreground.
void GrImageDraw(const GrContext* context, const uint8_t* image, int32_t x, int32_t y);

// Slot for the resident firmware's image drawing; GrImageDraw until bound.
typedef void (*tImageDrawFn)(const GrContext* context, const uint8_t* image, int32_t x, int32_t y);
extern tImageDrawFn hmi_DrawImage;

// The built-in 14-pixel font.
extern const Font g_sFontCm14;
extern const uint8_t g_pucCm14Data[];

// The decoding window of compressed images.
extern uint8_t g_pucDictionary[32];

}  // extern "C"

// Context attribute setters used inline by drawing code: always inlined, as a
// call would cost more than the driver call they make.
[[gnu::always_inline]] inline uint32_t GrTranslateColour(const DisplayDriver* display, uint32_t colour)
{
    return display->TranslateColour(display->DriverData, colour);
}
[[gnu::always_inline]] inline void GrContextForegroundSet(GrContext* context, uint32_t colour)
{
    context->Foreground = GrTranslateColour(context->Display, colour);
}
[[gnu::always_inline]] inline void GrContextBackgroundSet(GrContext* context, uint32_t colour)
{
    context->Background = GrTranslateColour(context->Display, colour);
}
inline void GrContextFontSet(GrContext* context, const Font* font) { context->Font = font; }

static_assert(std::is_standard_layout_v<DisplayDriver> && std::is_standard_layout_v<GrContext> &&
              std::is_standard_layout_v<Font>);
PANEL_ASSERT_TARGET_SIZE(DisplayDriver, 40);
PANEL_ASSERT_TARGET_OFFSET(DisplayDriver, Width, 8);
PANEL_ASSERT_TARGET_OFFSET(DisplayDriver, DrawPixel, 12);
PANEL_ASSERT_TARGET_OFFSET(DisplayDriver, Flush, 36);
PANEL_ASSERT_TARGET_SIZE(GrContext, 28);
PANEL_ASSERT_TARGET_OFFSET(GrContext, Clip, 8);
PANEL_ASSERT_TARGET_OFFSET(GrContext, Font, 24);
PANEL_ASSERT_TARGET_OFFSET(Font, Offsets, 4);
PANEL_ASSERT_TARGET_OFFSET(Font, Data, 196);
