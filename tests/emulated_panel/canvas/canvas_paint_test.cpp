// Canvases painted by the real image through the bound display driver into
// the emulated panel's framebuffer: labels with every text placement, and
// images of palette depth 1 and 4 (compressed) and direct colour, one of them
// cut by the display's edge.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_encoder.h"
#include "panel.h"
#include "panel/widget.h"
#include "png_reader.h"
#include "screen_reference.h"

namespace {

// Records are laid out in the top 4 KiB of the data region, which the
// image's own data never reaches.
constexpr uint32_t kScratch = sim::kDataBase + sim::kDataSize - 0x1000;
constexpr uint16_t kGrey = 0x8410;

class CanvasPaint : public ::testing::Test {
protected:
    sim::Panel panel{PANEL_APP_ELF};
    sim::Machine& m = panel.machine();
    uint32_t next_ = kScratch;

    uint32_t place(const void* data, size_t size)
    {
        const uint32_t at = next_;
        m.write(at, data, size);
        next_ = (at + static_cast<uint32_t>(size) + 3u) & ~3u;
        return at;
    }
    uint32_t place(const std::vector<uint8_t>& bytes) { return place(bytes.data(), bytes.size()); }
    uint32_t place(const std::string& text) { return place(text.c_str(), text.size() + 1); }

    struct Canvas {
        Rectangle position;
        uint32_t style;
        uint32_t fill, outline, text;
        std::string label;
        uint32_t image = 0;  // address in the image's memory
    };

    // A CanvasWidget record in the target's 32-bit layout, painted by the
    // image's CanvasMsgProc.
    void paint(const Canvas& c)
    {
        const uint32_t text = c.label.empty() ? 0 : place(c.label);
        uint32_t record[16] = {};
        record[0] = 64;  // Size
        record[4] = panel.symbol("g_sDisplayDriverROM");
        std::memcpy(&record[5], &c.position, sizeof c.position);  // two words
        record[7] = panel.symbol("CanvasMsgProc");
        record[8] = c.style;
        record[9] = c.fill;
        record[10] = c.outline;
        record[11] = c.text;
        record[12] = panel.symbol("g_sFontCm14");
        record[13] = text;
        record[14] = c.image;
        const uint32_t widget = place(record, sizeof record);
        EXPECT_EQ(panel.call("CanvasMsgProc", {widget, MSG_PAINT, 0, 0}), 1u) << c.label;
    }
};

// A two-colour arrow pointing right, 16 x 12.
imgconv::Bitmap arrow()
{
    imgconv::Bitmap bitmap{16, 12, {}};
    for (uint32_t y = 0; y < 12; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint32_t fromMiddle = y < 6 ? 5 - y : y - 6;
            const bool shaft = x < 9 && fromMiddle < 2;
            const bool head = x >= 9 && x - 9 < 6 - fromMiddle;
            bitmap.pixels.push_back(shaft || head ? 0x000000 : 0xFFFFFF);
        }
    }
    return bitmap;
}

std::vector<uint8_t> encode(const imgconv::Bitmap& bitmap, int depth, bool compress)
{
    imgconv::EncodeOptions options;
    options.depth = depth;
    options.compress = compress;
    return imgconv::encodeImage(bitmap, options).bytes;
}

TEST_F(CanvasPaint, CanvasesOfEveryKindMatchTheReferenceScreen)
{
    panel.boot();
    ASSERT_GE(kScratch, panel.symbol("_ebss"));
    panel.screen().fill(kGrey);

    // Transparent pixels blended onto the fill colour each canvas has.
    const uint32_t gaugePalette = place(encode(imgconv::readPng(GAUGE_PNG, 0xFFFFE0), 0, true));  // depth 4
    const uint32_t gaugeDirect = place(encode(imgconv::readPng(GAUGE_PNG, 0x00C0C0), imgconv::kDirectColour, false));
    const uint32_t arrowOneBit = place(encode(arrow(), 1, true));

    constexpr uint32_t kLabel = CANVAS_OUTLINE | CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_OPAQUE;
    const Canvas canvases[] = {
        {{22, 39, 84, 65}, kLabel, 0xFFFFFF, 0x000000, 0x000000, "Year4"},
        {{22, 80, 150, 110}, kLabel | CANVAS_TEXT_RIGHT | CANVAS_TEXT_TOP, 0xFFFFFF, 0x000000, 0x000000, "right top"},
        {{22, 120, 150, 150}, CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_LEFT | CANVAS_TEXT_BOTTOM, 0x2040C0, 0, 0xFFFFFF,
         "left bottom"},
        {{100, 160, 179, 229},
         CANVAS_OUTLINE | CANVAS_FILL | CANVAS_IMAGE | CANVAS_TEXT | CANVAS_TEXT_BOTTOM,
         0xFFFFE0, 0x000080, 0x000000, "Gauge", gaugePalette},
        {{200, 20, 239, 59}, CANVAS_OUTLINE | CANVAS_FILL | CANVAS_IMAGE, 0xFFFF00, 0x000000, 0xC00000, "", arrowOneBit},
        // Centred at (320, 240): only the image's top-left quarter is on the display.
        {{300, 220, 339, 259}, CANVAS_FILL | CANVAS_IMAGE, 0x00C0C0, 0, 0, "", gaugeDirect},
    };
    for (const Canvas& c : canvases) paint(c);

    const capture::Comparison result =
        test::compareScreen(capture::imageOf(panel.screen()), PANEL_TEST_SOURCE_DIR "/canvas_screen.png");
    EXPECT_TRUE(result.matches) << result.message;
}

}  // namespace
