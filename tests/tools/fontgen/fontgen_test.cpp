// The font tool's run encoder against the firmware's text drawing: whatever
// it encodes draws back as the same pixels. And the tool run as a program on
// bad input.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "glyph_codec.h"
#include "program_run.h"

namespace {

using fontgen::Cell;

// Builds a cell from drawn rows, '#' being foreground and any other character background. The
// first row sets the width, so there must be at least one row and none may be shorter than it.
Cell cellFrom(const std::vector<std::string>& rows)
{
    Cell cell(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (int y = 0; y < cell.height; ++y)
        for (int x = 0; x < cell.width; ++x) cell.set(x, y, rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#');
    return cell;
}

Cell filled(int w, int h, uint8_t v)
{
    Cell cell(w, h);
    for (auto& p : cell.pixels) p = v;
    return cell;
}

// The top left pixel is background. With an odd width the pixels alternate across row ends too;
// with an even width the last pixel of a row equals the first of the next, which makes a run of
// two there.
Cell checkerboard(int w, int h)
{
    Cell cell(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) cell.set(x, y, static_cast<uint8_t>((x + y) & 1));
    return cell;
}

// Puts `cell` at code 'A' of a font whose other glyphs are one blank pixel
// column, and draws it back through GrStringDraw.
Cell roundTrip(const Cell& cell)
{
    const std::vector<uint8_t> blank = fontgen::encodeRuns(Cell(1, cell.height));
    std::vector<std::vector<uint8_t>> glyphs(95, blank);
    // The glyph list starts at the space, 0x20, so 'A' (0x41) sits at index 33 of the 95.
    glyphs['A' - 0x20] = fontgen::encodeRuns(cell);
    const fontgen::FontImage font =
        fontgen::packFont(glyphs, 1, static_cast<uint8_t>(cell.width), static_cast<uint8_t>(cell.height), 0);
    Cell back;
    // An empty text from decodeGlyph means success. The expectation is not fatal, so after an
    // error the caller still compares whatever was drawn.
    EXPECT_EQ(fontgen::decodeGlyph(font.record(), 'A', cell.height, back), "");
    return back;
}

TEST(FontgenEncoding, ReproducesTheFormatsExampleGlyphs)
{
    // The 84 blank pixels of all 14 rows fit in three bytes after the size and width, so a run
    // goes on across row ends.
    EXPECT_EQ(fontgen::encodeRuns(Cell(6, 14)), (std::vector<uint8_t>{5, 6, 0x00, 0x0A, 0x40}));
    // Read as one line of 28 pixels, this is one foreground pixel, then seven pairs of one
    // background and one foreground, then five background and one foreground (0x51), then seven
    // background (0x70). The high half of these bytes counts background, the low half foreground.
    const Cell bang = cellFrom({"#.", "#.", "#.", "#.", "#.", "#.", "#.", "#.", "..", "..", "#.", "..", "..", ".."});
    EXPECT_EQ(fontgen::encodeRuns(bang),
              (std::vector<uint8_t>{12, 2, 0x01, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x51, 0x70}));
}

struct RoundTripCase {
    const char* what;
    Cell cell;
};

class FontgenRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(FontgenRoundTrip, DrawsBackTheEncodedPixels)
{
    EXPECT_EQ(roundTrip(GetParam().cell), GetParam().cell) << GetParam().what;
}

// In the case of 15 and 16, the rows read as one line give runs of 15 on, 1 off, 16 on, 15 off and
// 17 on, on both sides of the largest count that four bits hold. The test names use the index
// because googletest takes no spaces or commas in them; the description is printed on failure
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, FontgenRoundTrip,
    testing::Values(RoundTripCase{"blank", Cell(6, 14)},
                    RoundTripCase{"solid, long foreground runs", filled(14, 14, 1)},
                    RoundTripCase{"one pixel at the very end", cellFrom({"....", "....", "...#"})},
                    RoundTripCase{"one pixel at the very start", cellFrom({"#...", "....", "...."})},
                    RoundTripCase{"runs of 15 and 16", cellFrom({"###############.", "################",
                                                                 "...............#", "################"})},
                    RoundTripCase{"checkerboard, every run one pixel", checkerboard(13, 14)},
                    RoundTripCase{"one column", cellFrom({"#", ".", "#", "#", "."})},
                    RoundTripCase{"a wide background before a long bar",
                                  [] {
                                      // The bar on the last row comes after 29 x 40 = 1160
                                      // background pixels in a single run.
                                      Cell c(40, 30);
                                      for (int x = 0; x < 40; ++x) c.set(x, 29, 1);
                                      return c;
                                  }()}),
    [](const testing::TestParamInfo<RoundTripCase>& param) { return "Case" + std::to_string(param.index); });

TEST(FontgenRoundTrip, DrawsBackRandomCellsOfEveryWidth)
{
    // The fixed seed gives the same cells on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int width = 1; width <= 14; ++width) {
        for (int density : {10, 50, 90}) {
            Cell cell(width, 14);
            // The density is the percentage of foreground pixels: 10 favours long background runs,
            // 90 long foreground runs.
            for (auto& p : cell.pixels) p = static_cast<int>(random() % 100) < density ? 1 : 0;
            EXPECT_EQ(roundTrip(cell), cell) << "width " << width << ", density " << density;
        }
    }
}

TEST(FontgenEncoding, RefusesGlyphsItsHeaderBytesCannotHold)
{
    EXPECT_THROW(fontgen::encodeRuns(Cell(256, 1)), std::runtime_error);
    // Both size and width are single bytes. A 24 x 24 checkerboard has 553 runs, since 23 row ends
    // join two pixels; at two runs a byte that is 277 bytes, too many for the size. The 16 x 16
    // one has 241 runs and needs 121 bytes plus the header.
    EXPECT_THROW(fontgen::encodeRuns(checkerboard(24, 24)), std::runtime_error);
    EXPECT_NO_THROW(fontgen::encodeRuns(checkerboard(16, 16)));
}

TEST(FontgenPacking, NeedsExactly95Glyphs)
{
    // Every glyph here is well formed, one blank pixel in three bytes, so the count of 94 is the
    // only thing to refuse.
    EXPECT_THROW(fontgen::packFont(std::vector<std::vector<uint8_t>>(94, {3, 1, 0x10}), 1, 1, 1, 0),
                 std::runtime_error);
}

TEST(FontgenProgram, BadInputFailsWithAMessageNamingIt)
{
    const test::TempFolder temp;
    // Nobody writes to this FIFO, so a plain blocking open of it for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(temp.file("fifo.ttf").c_str(), 0600), 0);
    // 2: bad input or usage; 1: the input was fine but the work failed.
    struct Case {
        int status;
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {2, "--font /nonexistent.ttf", "--font: cannot open the font /nonexistent.ttf"},
        {2, "--font " + temp.path().string(), "--font: cannot open the font " + temp.path().string()},
        {2, "--font " + temp.file("fifo.ttf"),
         "--font: cannot open the font " + temp.file("fifo.ttf") + ": not a regular file"},
        {2, "--font /dev/zero", "--font: cannot open the font /dev/zero: not a regular file"},
        {2, "--size 0", "--size: must be a number greater than 0, not 0"},
        {2, "--size inf", "--size: must be a finite decimal number, not 'inf'"},
        {2, "--size 0x10", "--size: must be a finite decimal number, not '0x10'"},
        {2, "--size 1e999", "--size: must be a finite decimal number, not '1e999'"},
        {2, "--size 100", "--size: 100 is outside 4..64 pixels per em"},
        {2, "--size 2", "--size: 2 is outside 4..64 pixels per em"},
        {1, "--sheet /dev/full", "cannot write /dev/full: Write Error"},
        {2, "--source ''", "--source: must not be empty"},
        {2, "--frobnicate", "--frobnicate"},
    };
    for (const Case& c : cases) {
        // The shell parses the arguments, which is how '' reaches the tool as an empty one. Each
        // run overwrites the output files of the one before.
        const test::ToolRun run = test::runProgram(std::string(FONTGEN) + " " + c.arguments, temp);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix.
        EXPECT_EQ(run.err.rfind("fontgen: ", 0), 0u) << c.arguments << " gave: " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << " gave: " << run.err;
    }
}

}  // namespace
