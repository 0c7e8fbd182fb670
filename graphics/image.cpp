// Module image: GrImageDraw, drawing of images in the Image byte format
// (16-bit direct colour, or palette depths 1, 2, 4 and 8, plain or
// compressed with a 32-byte sliding window), clipped to the context.

#include "panel/graphics.h"

// ---- global data ------------------------------------------------------------

extern "C" {

constinit uint8_t g_pucDictionary[32] = {};

}  // extern "C"

// ---- types ------------------------------------------------------------------

namespace {

constexpr uint8_t kFormatDirect16 = 0xC0;
constexpr uint8_t kFormatCompressed = 0x80;
constexpr uint8_t kFormatDepthMask = 0x7F;
constexpr int32_t kWindowBytes = 32;
constexpr uint32_t kWindowMask = kWindowBytes - 1;

// What one draw hands the driver: where the image lies, which of its columns
// and rows are visible, and how its pixels are packed.
struct ImageDraw {
    const DisplayDriver* display;
    int32_t x;         // display column of image column 0
    int32_t y;         // display row of image row 0
    int32_t width;
    int32_t firstCol;  // first and last visible image column
    int32_t lastCol;
    int32_t rows;      // image rows from the top down to the last visible one
    int32_t clipYMin;
    int32_t depth;     // bits per pixel, 16 for direct colour
    int32_t rowBytes;
    const void* palette;

    // One DrawPixelRow call. A count below one (an inverted clip) draws nothing.
    void row(int32_t col, int32_t imageRow, int32_t x0, int32_t count, const uint8_t* data) const
    {
        if (count < 1) return;
        display->DrawPixelRow(display->DriverData, x + col, y + imageRow, x0, count, depth, data, palette);
    }
};

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// ---- static functions -------------------------------------------------------

// Plain rows: those above the clip are skipped by pointer arithmetic.
void drawPlain(const ImageDraw& draw, const uint8_t* data, int32_t x0)
{
    const int32_t skip = draw.y < draw.clipYMin ? draw.clipYMin - draw.y : 0;
    data += static_cast<size_t>(skip) * static_cast<size_t>(draw.rowBytes);
    data += static_cast<size_t>(draw.depth * draw.firstCol / 8);
    const int32_t count = draw.lastCol - draw.firstCol + 1;
    for (int32_t imageRow = skip; imageRow < draw.rows; ++imageRow) {
        draw.row(draw.firstCol, imageRow, x0, count, data);
        data += draw.rowBytes;
    }
}

// Compressed rows, decoded through g_pucDictionary: every time the window
// fills (or the last visible byte is out) the rows it holds are drawn.
class WindowDecoder {
public:
    explicit WindowDecoder(const ImageDraw& draw) : draw_(draw), rowsLeft_(draw.rows) {}

    void run(const uint8_t* stream)
    {
        for (uint8_t& byte : g_pucDictionary) byte = 0;
        // int64_t: a row of a deep, wide image times many rows exceeds 32 bits.
        int64_t budget = static_cast<int64_t>(draw_.rowBytes) * draw_.rows;
        uint32_t p = 0;
        uint32_t flags = 0;
        uint32_t flagsLeft = 0;
        while (rowsLeft_ > 0 && budget > 0) {
            if (flagsLeft == 0) {
                flags = *stream++;
                flagsLeft = 8;
            }
            const bool reference = (flags & 0x80u) != 0;
            flags <<= 1;
            --flagsLeft;
            const uint8_t token = *stream++;
            if (!reference) {
                g_pucDictionary[p++] = token;
                budget -= 1;
            } else {
                uint32_t length = (token & 7u) + 2u;
                const uint32_t k = token >> 3;
                budget -= length;
                for (;;) {
                    g_pucDictionary[p] = g_pucDictionary[(p + k) & kWindowMask];
                    ++p;
                    if (--length == 0) break;
                    if (p == kWindowBytes) {
                        flush();
                        p = 0;
                    }
                }
            }
            if (p == kWindowBytes || budget <= 0) {
                flush();
                p = 0;
            }
        }
    }

private:
    int32_t firstColumnOfByte(int32_t col) const { return ((draw_.depth * col) & ~7) / draw_.depth; }
    int32_t pixelsFrom(int32_t r) const { return (kWindowBytes - r) * 8 / draw_.depth; }

    void flush()
    {
        const int32_t d = draw_.depth;
        int32_t r = 0;
        while (r < kWindowBytes && rowsLeft_ > 0) {
            if (draw_.y + row_ >= draw_.clipYMin && col_ <= draw_.lastCol && col_ + pixelsFrom(r) > draw_.firstCol) {
                if (col_ < draw_.firstCol) {
                    r += (draw_.firstCol - col_) * d / 8;
                    col_ = draw_.firstCol;
                }
                const int32_t inWindow = pixelsFrom(r) - (col_ - firstColumnOfByte(col_));
                const int32_t count = min32(draw_.lastCol + 1 - col_, inWindow);
                draw_.row(col_, row_, col_ & 7, count, &g_pucDictionary[r]);
            }
            const int32_t a = firstColumnOfByte(col_);
            const int32_t need = (d * (draw_.width - a) + 7) / 8;
            if (need <= kWindowBytes - r) {
                r += need;
                ++row_;
                --rowsLeft_;
                col_ = 0;
            } else {
                col_ = a + pixelsFrom(r);
                r = kWindowBytes;
            }
        }
    }

    const ImageDraw& draw_;
    int32_t rowsLeft_;
    int32_t row_ = 0;  // image row the window's next byte belongs to
    int32_t col_ = 0;  // image column of that byte's first pixel
};

}  // namespace

// ---- global functions -------------------------------------------------------

extern "C" void GrImageDraw(const GrContext* context, const uint8_t* image, int32_t x, int32_t y)
{
    const Rectangle& clip = context->Clip;
    const uint8_t format = image[0];
    const int32_t w = read16(image + 1);
    const int32_t h = read16(image + 3);
    if (x > clip.XMax || x + w <= clip.XMin || y > clip.YMax || y + h <= clip.YMin) return;

    ImageDraw draw{};
    draw.display = context->Display;
    draw.x = x;
    draw.y = y;
    draw.width = w;
    draw.firstCol = x < clip.XMin ? clip.XMin - x : 0;
    draw.lastCol = x + w - 1 > clip.XMax ? clip.XMax - x : w - 1;
    draw.rows = y + h - 1 > clip.YMax ? clip.YMax + 1 - y : h;
    draw.clipYMin = clip.YMin;
    // An inverted clip leaves no visible column or row: nothing to draw.
    const int32_t rowsAbove = y < clip.YMin ? clip.YMin - y : 0;
    if (draw.firstCol > draw.lastCol || draw.rows <= rowsAbove) return;

    if (format == kFormatDirect16) {
        draw.depth = 16;
        draw.rowBytes = 2 * w;
        drawPlain(draw, image + 5, 0);
        return;
    }

    draw.depth = format & kFormatDepthMask;
    // A depth of 0 has no pixels (and would divide by zero below).
    if (draw.depth == 0) return;
    draw.rowBytes = (draw.depth * w + 7) / 8;
    const uint8_t* data;
    const uint32_t colours[2] = {context->Background, context->Foreground};
    if (draw.depth == 1) {
        draw.palette = colours;
        data = image + 5;
    } else {
        draw.palette = image + 6;
        data = image + 6 + 3 * (image[5] + 1);
    }

    if ((format & kFormatCompressed) == 0) {
        drawPlain(draw, data, draw.firstCol & 7);
    } else {
        WindowDecoder(draw).run(data);
    }
}
