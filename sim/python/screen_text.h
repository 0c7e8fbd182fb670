// Text on the screen in the image's own built-in font: the font record and
// its glyph data read from the image, the text rendered through the
// firmware's own text drawing (compiled for the host), and the rendered
// cell searched for on the screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel.h"
#include "png_file.h"

namespace panelsim {

struct Box {
    int x, y, width, height;
};

namespace screen_text {

struct FontData {
    uint8_t format = 0, maxWidth = 0, height = 0, baseline = 0;
    std::array<uint16_t, 96> offsets{};
    // The glyph data, padded so that no offset and glyph length the record
    // can hold reads past it.
    std::vector<uint8_t> data;
};

// g_sFontCm14 of the panel's image; throws sim::Error when the image has none.
FontData readFont(sim::Panel& panel);

// The first place, row by row from the top, where `text` appears in one
// colour on a different background: every ink pixel of the rendered text
// in the same colour and no other pixel of the ink's bounding box in it.
std::optional<Box> find(const capture::RgbImage& screen, const FontData& font, const std::string& text);

}  // namespace screen_text
}  // namespace panelsim
