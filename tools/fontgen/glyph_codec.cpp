/*
 * Turns a cell of pixels into run-encoded glyph bytes, packs 95 such glyphs into one font, and
 * reads a glyph back by drawing it. encodeRuns splits the pixels into background and foreground
 * runs, and emitOff and emitOn write each run in the shorter of two forms: bytes holding two
 * lengths of up to 15, or two-byte escapes counting groups of 8 pixels. decodeGlyph draws through
 * GrStringDraw instead of inverting the encoder, so comparing its cell with the original tests the
 * encoding against the drawing code.
 */
#include "glyph_codec.h"

#include <stdexcept>

namespace fontgen {

namespace {

// Rounds up for a >= 0 and b > 0; a == 0 gives 0.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

void escape(std::vector<uint8_t>& out, int eighths, uint8_t flag)
{
    // The count shares its byte with the flag in bit 7, so one escape holds at most 127 groups:
    // 200 groups become 127 and 73.
    while (eighths > 0) {
        const int k = eighths < 127 ? eighths : 127;
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(flag | k));
        eighths -= k;
    }
}

// Emits all but at most 15 of `off` background pixels; returns the rest.
int emitOff(std::vector<uint8_t>& out, int off)
{
    if (off <= 15) return off;
    const int nibbleBytes = ceilDiv(off - 15, 15);
    const int escapeBytes = 2 * ceilDiv(off / 8, 127);
    // A blank 6x14 cell has 84 pixels: 5 nibble bytes against 2 for an escape of 10 groups, which
    // leaves 4 for the next pair. On a tie the nibble form wins: 45 pixels become two 0xF0 bytes
    // and leave 15.
    if (escapeBytes < nibbleBytes) {
        escape(out, off / 8, 0x00);
        return off % 8;
    }
    for (int i = 0; i < nibbleBytes; ++i) out.push_back(0xF0);
    return off - 15 * nibbleBytes;
}

// Emits `off` (at most 15) background pixels followed by `on` foreground pixels.
void emitOn(std::vector<uint8_t>& out, int off, int on)
{
    auto pair = [&out](int a, int b) {
        // A pair of zeros is dropped, because a zero byte starts an escape.
        if (a != 0 || b != 0) out.push_back(static_cast<uint8_t>(a << 4 | b));
    };
    if (on <= 15) {
        pair(off, on);
        return;
    }
    const int nibbleBytes = 1 + ceilDiv(on - 15, 15);
    const int escapeBytes = (off != 0 || on % 8 != 0 ? 1 : 0) + 2 * ceilDiv(on / 8, 127);
    if (escapeBytes < nibbleBytes) {
        // The remainder goes before the escape so that it can share a byte with `off`, which has
        // to be drawn first. With off 0 and on 64 no pair is written and the escape takes 2 bytes
        // instead of 5.
        pair(off, on % 8);
        escape(out, on / 8, 0x80);
        return;
    }
    pair(off, 15);
    for (on -= 15; on > 0; on -= 15) pair(0, on < 15 ? on : 15);
}

}  // namespace

std::vector<uint8_t> encodeRuns(const Cell& cell)
{
    if (cell.width < 0 || cell.width > 255)
        throw std::runtime_error("glyph width " + std::to_string(cell.width) + " does not fit its width byte");
    std::vector<uint8_t> out = {0, static_cast<uint8_t>(cell.width)};
    const size_t n = cell.pixels.size();
    // Runs ignore row ends. A 2x2 cell with column 0 set gives the pairs (0,1), (1,1) and (1,0).
    // Each pass consumes at least one pixel, so the loop ends.
    for (size_t i = 0; i < n;) {
        int off = 0, on = 0;
        for (; i < n && cell.pixels[i] == 0; ++i) ++off;
        for (; i < n && cell.pixels[i] != 0; ++i) ++on;
        emitOn(out, emitOff(out, off), on);
    }
    if (out.size() > 255)
        throw std::runtime_error("glyph of " + std::to_string(out.size()) + " bytes exceeds its length byte");
    // The length is known only now and counts the two header bytes too.
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

Font FontImage::record() const
{
    Font font{};
    font.Format = format;
    font.MaxWidth = maxWidth;
    font.Height = height;
    font.Baseline = baseline;
    for (size_t i = 0; i < 96 && i < offsets.size(); ++i) font.Offsets[i] = offsets[i];
    font.Data = data.data();
    return font;
}

FontImage packFont(const std::vector<std::vector<uint8_t>>& glyphs, uint8_t format, uint8_t maxWidth,
                   uint8_t height, uint8_t baseline)
{
    if (glyphs.size() != 95)
        throw std::runtime_error("a font needs 95 glyphs (0x20..0x7E), got " + std::to_string(glyphs.size()));
    FontImage font;
    font.format = format;
    font.maxWidth = maxWidth;
    font.height = height;
    font.baseline = baseline;
    for (const auto& glyph : glyphs) {
        // Only a glyph's start has to fit 16 bits, so the last glyph may run past 0xFFFF.
        if (font.data.size() > 0xFFFF) throw std::runtime_error("glyph data outgrows 16-bit offsets");
        font.offsets.push_back(static_cast<uint16_t>(font.data.size()));
        font.data.insert(font.data.end(), glyph.begin(), glyph.end());
    }
    font.offsets.push_back(0);  // 0x7F: never used
    return font;
}

void drawText(capture::RecordingDisplay& display, const Font& font, const char* text, int x, int y, bool opaque)
{
    GrContext context;
    GrContextInit(&context, display.driver());
    GrContextFontSet(&context, &font);
    GrContextForegroundSet(&context, 0x000000);
    GrContextBackgroundSet(&context, 0xFFFFFF);
    GrStringDraw(&context, text, -1, x, y, opaque ? 1u : 0u);
}

std::string decodeGlyph(const Font& font, uint8_t code, int height, Cell& cell)
{
    // The width is the glyph's second byte. `code` must be at least 0x20, or the index falls
    // before the table.
    const int width = font.Data[font.Offsets[code - 0x20] + 1];
    // One spare row and column catch pixels drawn past the cell.
    capture::RecordingDisplay frame(static_cast<uint16_t>(width + 1), static_cast<uint16_t>(height + 1));
    const char text[2] = {static_cast<char>(code), 0};
    drawText(frame, font, text, 0, 0, true);

    const uint32_t ink = capture::RecordingDisplay::native(0x000000);
    cell = Cell(width, height);
    int undrawn = 0, beyond = 0;
    for (int y = 0; y <= height; ++y) {
        for (int x = 0; x <= width; ++x) {
            const uint32_t p = frame.at(x, y);
            if (x < width && y < height) {
                // Opaque drawing should write background pixels too, so a pixel still unset shows
                // that the runs ended before the cell did.
                if (p == capture::RecordingDisplay::unset)
                    ++undrawn;
                else
                    cell.set(x, y, p == ink ? 1 : 0);
            } else if (p != capture::RecordingDisplay::unset) {
                ++beyond;
            }
        }
    }
    std::string problems;
    auto note = [&problems](int count, const char* what) {
        if (count == 0) return;
        if (!problems.empty()) problems += ", ";
        problems += std::to_string(count) + " " + what;
    };
    note(undrawn, "pixels of the cell left undrawn");
    note(beyond, "pixels drawn outside the cell");
    note(static_cast<int>(frame.violations.size()), "driver calls breaking the driver's contract");
    return problems;
}

}  // namespace fontgen
