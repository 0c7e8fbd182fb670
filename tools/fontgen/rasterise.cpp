/*
 * Renders characters of an outline font through FreeType into fixed-size cells of 0 and 1. The
 * constructor opens the library and the face, and an Impl owns both. render() calls Impl::load,
 * again at narrower sizes while the ink is too wide, then places the ink by its side bearings and
 * the baseline and reports each adjustment in the CellRender. Every load resizes the one shared
 * face and overwrites its glyph slot, so load copies the bitmap into an Ink before it returns.
 */
#include "rasterise.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace fontgen {

namespace {

std::string ftError(FT_Error error)
{
    // FreeType's own message table, built from its error list.
    struct Message {
        int code;
        const char* text;
    };
#undef FTERRORS_H_
// These macros make the error header expand into the `messages` array. Its include guard is
// undefined first because the header may have been read already, in which case including it again
// would yield nothing.
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST static const Message messages[] = {
#define FT_ERROR_END_LIST };
#include FT_ERRORS_H
    for (const Message& m : messages)
        if (m.code == error) return m.text;
    // Reached for a code that the list does not contain.
    return "FreeType error " + std::to_string(error);
}

// A monochrome bitmap as FreeType rendered it, with its ink bounds.
struct Ink {
    int left = 0, top = 0;        // bitmap origin relative to the pen and baseline
    int width = 0, rows = 0;
    int advance = 0;              // hinted advance in pixels
    // maxX below minX marks a glyph without ink, such as a space.
    int minX = 0, maxX = -1;      // ink columns within the bitmap
    std::vector<uint8_t> bits;    // rows x width, 1 = ink
    bool empty() const { return maxX < minX; }
    int inkWidth() const { return empty() ? 0 : maxX - minX + 1; }
};

}  // namespace

struct Rasteriser::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    double size = 0;
    bool autohint = false;

    ~Impl()
    {
        // The face belongs to the library, so it goes first. Either may still be null when the
        // constructor threw halfway, since impl_ is destroyed in that case as well.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    Ink load(FT_UInt index, double xSize)
    {
        // FreeType takes sizes in 64ths of a point, and at 72 dpi a point is one pixel: 13.875
        // becomes 888. Width and height are set separately, so narrowing leaves the height alone.
        FT_Error error = FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(std::lround(xSize * 64)),
                                          static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72);
        if (error) throw std::runtime_error("cannot set the size " + std::to_string(size) + ": " + ftError(error));
        // Hints for monochrome output, to match the render mode below.
        FT_Int32 flags = FT_LOAD_TARGET_MONO;
        if (autohint) flags |= FT_LOAD_FORCE_AUTOHINT;
        error = FT_Load_Glyph(face, index, flags);
        if (!error) error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
        if (error) throw std::runtime_error("cannot render glyph " + std::to_string(index) + ": " + ftError(error));

        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        // A blank glyph has no rows, and its pixel mode does not matter.
        if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO && bitmap.rows != 0)
            throw std::runtime_error("FreeType did not render glyph " + std::to_string(index) + " monochrome");
        Ink ink;
        ink.left = slot->bitmap_left;
        ink.top = slot->bitmap_top;
        ink.width = static_cast<int>(bitmap.width);
        ink.rows = static_cast<int>(bitmap.rows);
        // Rounds 64ths to whole pixels: 500 gives 532 >> 6 = 8.
        ink.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        ink.bits.assign(static_cast<size_t>(ink.width * ink.rows), 0);
        // Starts past the last column, so that the first ink pixel lowers it and a blank bitmap
        // stays empty.
        ink.minX = ink.width;
        for (int y = 0; y < ink.rows; ++y) {
            // Rows are pitch bytes apart, which can be more than the pixels need.
            const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
            for (int x = 0; x < ink.width; ++x) {
                // Eight pixels to a byte, leftmost in the high bit: x = 10 is mask 0x20 of byte 1.
                if (!(row[x >> 3] & (0x80 >> (x & 7)))) continue;
                ink.bits[static_cast<size_t>(y * ink.width + x)] = 1;
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
            }
        }
        return ink;
    }

    // Returns the first readable entry with this id on the Macintosh or Microsoft platform, or an
    // empty string. Macintosh bytes are copied unconverted.
    std::string name(FT_UShort id) const
    {
        const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
        for (FT_UInt i = 0; i < count; ++i) {
            FT_SfntName entry;
            if (FT_Get_Sfnt_Name(face, i, &entry) || entry.name_id != id) continue;
            std::string text;
            if (entry.platform_id == TT_PLATFORM_MACINTOSH) {
                text.assign(reinterpret_cast<const char*>(entry.string), entry.string_len);
            } else if (entry.platform_id == TT_PLATFORM_MICROSOFT) {
                for (FT_UInt k = 0; k + 1 < entry.string_len; k += 2) {  // UTF-16BE, ASCII kept
                    const unsigned c = static_cast<unsigned>(entry.string[k] << 8 | entry.string[k + 1]);
                    text += c < 0x80 ? static_cast<char>(c) : '?';
                }
            } else {
                continue;
            }
            return text;
        }
        return "";
    }
};

Rasteriser::Rasteriser(const std::string& path, double pixelSize, bool autohint) : impl_(std::make_unique<Impl>())
{
    // The negated form also rejects NaN.
    if (!(pixelSize >= 4 && pixelSize <= 64)) {
        char text[64];
        std::snprintf(text, sizeof text, "size %g is outside 4..64 pixels per em", pixelSize);
        throw std::runtime_error(text);
    }
    impl_->size = pixelSize;
    impl_->autohint = autohint;
    FT_Error error = FT_Init_FreeType(&impl_->library);
    if (error) throw std::runtime_error("cannot start FreeType: " + ftError(error));
    // Index 0 picks the first face of a file that holds several.
    error = FT_New_Face(impl_->library, path.c_str(), 0, &impl_->face);
    if (error) throw std::runtime_error("cannot open the font " + path + ": " + ftError(error));
    if (!FT_IS_SCALABLE(impl_->face)) throw std::runtime_error("the font " + path + " is not an outline font");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Rasteriser::~Rasteriser() = default;

CellRender Rasteriser::render(char32_t code, int width, int height, int baseline, int inkWidth)
{
    CellRender out;
    out.cell = Cell(width, height);
    const FT_UInt index = FT_Get_Char_Index(impl_->face, code);
    // Glyph 0 is what FreeType returns for a character the font does not map.
    if (index == 0) {
        out.missing = true;
        return out;
    }
    // Too wide: narrow the horizontal size in eighths of a pixel until the
    // ink fits; the hinter then fits the stems to the narrower grid.
    double xSize = impl_->size;
    Ink ink = impl_->load(index, xSize);
    // Stops at a quarter of the nominal size, so ink that will not shrink enough cannot loop
    // forever: from 14 down to 3.5 takes at most 84 steps.
    while (ink.inkWidth() > inkWidth && xSize > impl_->size / 4) {
        xSize -= 0.125;
        ink = impl_->load(index, xSize);
    }
    out.xScale = xSize / impl_->size;
    if (ink.empty()) return out;

    const int slack = std::max(0, width - ink.inkWidth());
    const int leftBearing = ink.left + ink.minX;
    const int rightBearing = ink.advance - (ink.left + ink.maxX + 1);
    int left = slack / 2;
    // Shares the spare columns in the ratio of the side bearings: slack 4 with bearings 1 and 3
    // puts 1 column on the left. Ink is centred when a bearing is negative or both are 0, which
    // would divide by zero.
    if (leftBearing >= 0 && rightBearing >= 0 && leftBearing + rightBearing > 0)
        left = slack * leftBearing / (leftBearing + rightBearing);
    if (slack > 0 && left > slack - 1) left = slack - 1;  // keep a column free before the next glyph

    // Ink sticking out of the cell moves into it when it fits its height
    // (accents above the top row); only what still lies outside is cropped.
    int firstRow = ink.rows, lastRow = -1;
    for (int y = 0; y < ink.rows; ++y)
        for (int x = ink.minX; x <= ink.maxX; ++x)
            if (ink.bits[static_cast<size_t>(y * ink.width + x)]) {
                firstRow = std::min(firstRow, y);
                lastRow = std::max(lastRow, y);
            }
    // The cell row that bitmap row 0 lands on; negative when the glyph rises above the cell.
    int top = baseline - ink.top;
    if (lastRow - firstRow < height) {
        // With top -2 and ink from row 0 the shift is 2, downwards; ink ending on row 15 of a
        // 14-row cell gets -2. Ink that fits the height cannot stick out at both ends, so at most
        // one of the two applies.
        if (top + firstRow < 0) out.shiftedRows = -(top + firstRow);
        if (top + lastRow >= height) out.shiftedRows = height - 1 - (top + lastRow);
        top += out.shiftedRows;
    }
    // Marks whole rows, so a row that loses several pixels counts once.
    std::vector<bool> rowCropped(static_cast<size_t>(ink.rows), false);
    for (int y = 0; y < ink.rows; ++y) {
        const int row = top + y;
        for (int x = ink.minX; x <= ink.maxX; ++x) {
            if (!ink.bits[static_cast<size_t>(y * ink.width + x)]) continue;
            const int column = left + x - ink.minX;
            // `left` is never negative and x starts at minX, so no column falls below 0. Ink still
            // too wide after narrowing is cut on the right, and its rows count as cropped.
            if (row < 0 || row >= height || column >= width)
                rowCropped[static_cast<size_t>(y)] = true;
            else
                out.cell.set(column, row, 1);
        }
    }
    out.croppedRows = static_cast<int>(std::count(rowCropped.begin(), rowCropped.end(), true));
    return out;
}

// FreeType leaves the family or style name null when the font has none.
std::string Rasteriser::familyName() const { return impl_->face->family_name ? impl_->face->family_name : ""; }
std::string Rasteriser::styleName() const { return impl_->face->style_name ? impl_->face->style_name : ""; }
std::string Rasteriser::copyright() const { return impl_->name(TT_NAME_ID_COPYRIGHT); }
std::string Rasteriser::licence() const { return impl_->name(TT_NAME_ID_LICENSE); }
std::string Rasteriser::licenceUrl() const { return impl_->name(TT_NAME_ID_LICENSE_URL); }

}  // namespace fontgen
