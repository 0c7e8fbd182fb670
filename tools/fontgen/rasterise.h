// Rasterising an outline font into fixed-width glyph cells with FreeType's
// monochrome hinting.
#pragma once

#include <memory>
#include <string>

#include "glyph_codec.h"

namespace fontgen {

struct CellRender {
    Cell cell;
    double xScale = 1.0;   // horizontal size used, relative to the nominal size
    int shiftedRows = 0;   // rows the ink moved down (or up, negative) to fit the cell
    int croppedRows = 0;   // rows of ink that still fell outside the cell
    bool missing = false;  // the font has no glyph for the code
};

class Rasteriser {
public:
    // Opens the font file at `path` (face 0) at `pixelSize` pixels per em.
    // Throws std::runtime_error naming the file when FreeType cannot open it.
    Rasteriser(const std::string& path, double pixelSize, bool autohint);
    ~Rasteriser();
    Rasteriser(const Rasteriser&) = delete;
    Rasteriser& operator=(const Rasteriser&) = delete;

    // Renders `code` hinted and monochrome into a cell `width` x `height`
    // with the baseline under row `baseline` - 1. A glyph whose ink is wider
    // than `inkWidth` is rendered again at a narrower horizontal size until
    // it fits; its ink is placed across the cell in proportion to the
    // font's own side bearings, keeping the last column free.
    CellRender render(char32_t code, int width, int height, int baseline, int inkWidth);

    std::string familyName() const;
    std::string styleName() const;
    // The font's copyright and licence name-table strings ("" when absent).
    std::string copyright() const;
    std::string licence() const;
    std::string licenceUrl() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fontgen
