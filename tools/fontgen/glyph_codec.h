// Run encoding of glyph cells into the panel's font glyph format, and
// decoding through the firmware's own text drawing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/graphics.h"
#include "recording_display.h"

namespace fontgen {

// A glyph cell: width x height pixels in reading order, 1 = foreground.
struct Cell {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    Cell() = default;
    Cell(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), 0) {}
    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
    void set(int x, int y, uint8_t v) { pixels[static_cast<size_t>(y * width + x)] = v; }
    bool operator==(const Cell&) const = default;
};

// The whole cell as one glyph of a run-encoded font (Format 1): length byte,
// width byte, then (off, on) pairs, each the shortest of nibble bytes and
// 8-pixel escapes. Throws std::runtime_error when the cell is wider than 255
// pixels or its glyph would exceed 255 bytes.
std::vector<uint8_t> encodeRuns(const Cell& cell);

// A font built from glyphs for the codes 0x20..0x7E, back to back in code
// order; the 0x7F offset is 0.
struct FontImage {
    uint8_t format = 1;
    uint8_t maxWidth = 0;
    uint8_t height = 0;
    uint8_t baseline = 0;
    std::vector<uint16_t> offsets;  // 96 entries
    std::vector<uint8_t> data;

    // The firmware's view of this font; valid while this object lives unchanged.
    Font record() const;
};

// Packs glyphs[i] (code 0x20 + i) into a font. Throws std::runtime_error
// when there are not 95 glyphs or the data outgrows 16-bit offsets.
FontImage packFont(const std::vector<std::vector<uint8_t>>& glyphs, uint8_t format, uint8_t maxWidth,
                   uint8_t height, uint8_t baseline);

// Draws `text` at (x, y) through GrStringDraw in `font`, black on white,
// opaque or not, onto a recording display.
void drawText(capture::RecordingDisplay& display, const Font& font, const char* text, int x, int y, bool opaque);

// Decodes the glyph of `code` by drawing it opaque through GrStringDraw into
// a cell `height` rows tall. Returns an empty string when it decodes to a
// full cell, otherwise what went wrong (pixels left undrawn, pixels drawn
// below the cell, driver contract faults); `cell` gets the pixels drawn.
std::string decodeGlyph(const Font& font, uint8_t code, int height, Cell& cell);

}  // namespace fontgen
