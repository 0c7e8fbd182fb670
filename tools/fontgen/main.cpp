// fontgen: rasterises an outline font into the panel's built-in 14-pixel
// run-encoded font, checks that the encoding draws back exactly the pixels
// rendered, and writes the font module and a PNG sheet of it.


#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "font_source.h"
#include "glyph_codec.h"
#include "input_file.h"
#include "program.h"
#include "rasterise.h"
#include "sheet.h"

namespace {

using namespace fontgen;

// The baseline lies under row 10, so rows 0..10 are above it and rows 11..13 are left for
// descenders.
constexpr int kHeight = 14, kBaseline = 11, kMaxWidth = 12;

// The advance of every code 0x20..0x7E: the font's fixed width table.
constexpr std::array<uint8_t, 95> kWidths = {
    6,  2, 5, 10, 7, 12, 11, 3, 4, 4, 6,  10, 3, 4,  2,  6,   // 0x20
    7,  6, 7, 6,  7, 7,  7,  7, 7, 7, 2,  2,  2, 10, 5,  5,   // 0x30
    10, 10, 8, 9, 9, 10, 8,  10, 9, 4, 6, 10, 8, 11, 10, 9,   // 0x40
    8,  9, 10, 8, 10, 10, 10, 14, 10, 10, 8, 3, 6, 3, 4, 2,   // 0x50
    3,  8, 8, 6,  8, 6,  5,  7, 8, 4, 4,  7,  4, 11, 8,  7,   // 0x60
    8,  8, 6, 6,  6, 8,  7,  10, 8, 7, 6, 7,  14, 5, 5,       // 0x70
};

// Glyphs drawn by hand instead of rendered. '!' is fixed by the glyph
// format's example (column 0 set in rows 0..7 and 10). '<' (2 wide) and '^'
// (4 wide) have cells too narrow for their outlines, and 'v' squeezed into
// its cell clumps at the point; these follow the rendered glyphs' style.
struct HandGlyph {
    char code;
    // One string per pixel row, '#' for ink. Each must be as long as the width kWidths gives for
    // `code`; handCell checks this when the glyph is used.
    std::array<const char*, kHeight> rows;
};
const HandGlyph kHandGlyphs[] = {
    {'!', {"#.", "#.", "#.", "#.", "#.", "#.", "#.", "#.", "..", "..", "#.", "..", "..", ".."}},
    {'<', {"..", "..", "..", "..", "..", ".#", "#.", ".#", "..", "..", "..", "..", "..", ".."}},
    {'^', {"....", ".#..", "#.#.", "....", "....", "....", "....", "....", "....", "....", "....", "....", "....",
           "...."}},
    {'v', {".......", ".......", ".......", "#....#.", "#....#.", ".#..#..", ".#..#..", ".#..#..", "..##...",
           "..##...", "..##...", ".......", ".......", "......."}},
};

// The glyph format's two examples, which the font reproduces byte for byte.
const std::vector<uint8_t> kSpaceGlyph = {5, 6, 0x00, 0x0A, 0x40};
const std::vector<uint8_t> kBangGlyph = {12, 2, 0x01, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x51, 0x70};

// Text for the PNG sheet only; neither the encoding nor the checks depend on it.
const std::vector<std::string> kSamples = {
    "Year4 Month5 Day6 Week7 Hour8 Minute9 Second10",
    "0123456789 -12345 +678 = 9.0, 65535 0x1F",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "abcdefghijklmnopqrstuvwxyz",
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    "The quick brown fox jumps over the lazy dog.",
};

Cell handCell(const HandGlyph& glyph)
{
    const int width = kWidths[static_cast<size_t>(glyph.code - 0x20)];
    Cell cell(width, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        const std::string row = glyph.rows[static_cast<size_t>(y)];
        // Checked before the row is indexed by width. A mismatch is a mistake in the tables above
        // and not in the user's font, hence logic_error.
        if (static_cast<int>(row.size()) != width)
            throw std::logic_error(std::string("hand glyph '") + glyph.code + "' has a row of the wrong width");
        for (int x = 0; x < width; ++x) cell.set(x, y, row[static_cast<size_t>(x)] == '#');
    }
    return cell;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // Only '/' separates directories; a path without one is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string formatSize(double size)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", size);
    return text;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    // Tested after close(), because buffered text may reach the disk only then. A failed open is
    // caught here too, since the stream keeps its error state through the write and the close.
    if (!file) throw std::runtime_error("cannot write " + path);
}

// A font that cannot be used at all, as opposed to a font that fails a check.
struct BadFont : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns every reason for which the font cannot be opened into BadFont, which lets main answer with
// the bad-input exit code. Failures after this point, such as a missing glyph, stay plain
// runtime_errors and count as a failed run.
Rasteriser openFont(const std::string& fontPath, double size, bool autohint)
{
    // Large CJK fonts take some tens of MiB.
    const std::string why = program::checkInputFile(fontPath, 256u << 20);
    if (!why.empty()) throw BadFont("cannot open the font " + fontPath + ": " + why);
    try {
        return Rasteriser(fontPath, size, autohint);
    } catch (const std::runtime_error& e) {
        throw BadFont(e.what());
    }
}

// Works in three stages: build a cell and its encoding for every code, check them all, and only
// then write. A failed check throws before either output file is touched. With both paths empty
// the run only checks the font.
int run(const std::string& fontPath, double size, bool autohint, const std::string& sourcePath,
        const std::string& sheetPath)
{
    Rasteriser rasteriser = openFont(fontPath, size, autohint);
    std::vector<Cell> cells;
    std::vector<std::vector<uint8_t>> glyphs;
    std::vector<std::string> notes;
    for (int code = 0x20; code <= 0x7E; ++code) {
        const int width = kWidths[static_cast<size_t>(code - 0x20)];
        const HandGlyph* hand = nullptr;
        // A hand-drawn glyph takes the place of the rendered one entirely, so the font is not even
        // asked for that character.
        for (const HandGlyph& g : kHandGlyphs)
            if (g.code == code) hand = &g;
        Cell cell;
        if (hand) {
            cell = handCell(*hand);
        } else {
            // The ink may use one column less than the cell, which keeps neighbouring letters
            // apart: 7 of 8 columns, or 1 of 2.
            const CellRender r = rasteriser.render(static_cast<char32_t>(code), width, kHeight, kBaseline,
                                                   width > 2 ? width - 1 : 1);
            if (r.missing) throw std::runtime_error("the font " + fontPath + " has no glyph for '" +
                                                    static_cast<char>(code) + "'");
            const std::string name = std::string("'") + static_cast<char>(code) + "'";
            // xScale is the narrowed size divided by the nominal one, so the product is the size
            // really used: 13.5 for a scale of 13.5/14 at size 14. The notes are held back and
            // printed only if the whole run succeeds.
            if (r.xScale < 1.0) notes.push_back(name + " narrowed to " + formatSize(r.xScale * size) + " px");
            if (r.shiftedRows != 0)
                notes.push_back(name + " moved " + std::to_string(r.shiftedRows > 0 ? r.shiftedRows : -r.shiftedRows) +
                                (r.shiftedRows > 0 ? " row(s) down" : " row(s) up") + " into the cell");
            if (r.croppedRows > 0)
                notes.push_back(name + " lost " + std::to_string(r.croppedRows) + " ink row(s) outside the cell");
            cell = r.cell;
        }
        glyphs.push_back(encodeRuns(cell));
        cells.push_back(cell);
    }
    // Entry 0 is the space. Any ink the font draws for it would change its runs and break the
    // match.
    if (glyphs[0] != kSpaceGlyph)
        throw std::runtime_error("' ' does not encode as the format's example: the font draws ink for it");
    // '!' comes from the hand-drawn table, so a mismatch here points to that table or the encoder,
    // not to the font.
    if (glyphs[1] != kBangGlyph) throw std::runtime_error("'!' does not encode as the format's example");

    const FontImage font = packFont(glyphs, 1, kMaxWidth, kHeight, kBaseline);
    // The record points into font.data, so `font` has to stay alive and unchanged while it is
    // used.
    const Font record = font.record();
    for (int code = 0x20; code <= 0x7E; ++code) {
        Cell drawn;
        const std::string problems = decodeGlyph(record, static_cast<uint8_t>(code), kHeight, drawn);
        // Cells compare by width, height and pixels. A glyph can fill its cell completely and
        // still differ from what was rendered; the message then carries no further detail.
        if (!problems.empty() || drawn != cells[static_cast<size_t>(code - 0x20)])
            throw std::runtime_error(std::string("glyph '") + static_cast<char>(code) +
                                     "' does not draw back as rendered" + (problems.empty() ? "" : ": " + problems));
    }

    const std::string fontName = rasteriser.familyName() + " " + rasteriser.styleName();
    if (!sourcePath.empty()) {
        SourceInfo info;
        info.fontName = fontName;
        info.fontFile = baseName(fontPath);
        // A font may lack any of these texts, and the empty ones are left out.
        for (const std::string& text : {rasteriser.copyright(), rasteriser.licence(), rasteriser.licenceUrl()})
            if (!text.empty()) info.licence.push_back(text);
        // Size and hinting are recorded because both change the pixels. The --source path in the
        // text is fixed, so the module reads the same wherever sourcePath puts it.
        info.command = "fontgen --font " + fontPath + " --size " + formatSize(size) + (autohint ? " --autohint" : "") +
                       " --source graphics/fontcm14.cpp";
        writeFile(sourcePath, fontSource(font, cells, info));
    }
    if (!sheetPath.empty()) writeSheet(sheetPath, font, kSamples);

    std::cout << "fontgen: " << fontName << " at " << formatSize(size) << " px: 95 glyphs, " << font.data.size()
              << " bytes of glyph data, every glyph draws back as rendered\n";
    for (const std::string& note : notes) std::cout << "  " << note << "\n";
    if (!sourcePath.empty()) std::cout << "  wrote " << sourcePath << "\n";
    if (!sheetPath.empty()) std::cout << "  wrote " << sheetPath << "\n";
    return 0;
}

}  // namespace

// Parses the options, checks the size, and turns the outcome of run() into an exit code: kBadInput
// for a size or font that cannot be used, kFailed for any other exception.
int main(int argc, char** argv)
{
    CLI::App app{"Rasterises an outline font into the panel's built-in 14-pixel run-encoded font (95 glyphs of "
                 "fixed widths, baseline under row 10), checks that every glyph draws back through the firmware's "
                 "text drawing exactly as rendered, and writes the font module and a PNG sheet.",
                 "fontgen"};
    std::string fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    double size = 14;
    bool autohint = false;
    std::string sourcePath, sheetPath;
    app.add_option("--font", fontPath, "outline font file (TrueType or OpenType)")->capture_default_str();
    // positive() is only the first test; the 4..64 range is checked after parsing.
    app.add_option("--size", size, "nominal size in pixels per em, 4..64")
        ->check(program::positive())
        ->capture_default_str();
    app.add_flag("--autohint", autohint, "use FreeType's auto-hinter instead of the font's own hints");
    app.add_option("--source", sourcePath, "write the font module (C++ source) to this file");
    app.add_option("--sheet", sheetPath, "write a PNG sheet of all glyphs, enlarged, to this file");
    program::prepare(app, "a glyph does not draw back as rendered or a file cannot be written");
    program::refuseEmptyText(app);
    // A value here means the program is to end now with that exit code; otherwise parsing
    // succeeded and the run goes on.
    if (const auto exit = program::parse(app, argc, argv)) return *exit;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Rasteriser tests the same range, but its error would be reported under --font.
    if (!(size >= 4 && size <= 64))
        return program::error(app, "--size: " + formatSize(size) + " is outside 4..64 pixels per em",
                              program::kBadInput);
    try {
        // BadFont also derives from std::exception, so its handler must come first or bad fonts
        // would end with kFailed.
        return run(fontPath, size, autohint, sourcePath, sheetPath);
    } catch (const BadFont& e) {
        return program::error(app, std::string("--font: ") + e.what(), program::kBadInput);
    } catch (const std::exception& e) {
        return program::error(app, e.what(), program::kFailed);
    }
}
