// The page's commands as parsed, and display updates encoded and applied.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/protocol.h"

namespace {

using live::Command;
using Kind = live::Command::Kind;

// Checks both directions of the live view's protocol. Text from a page goes through parseCommand,
// with one table of accepted messages and one of refused messages and their reasons. Pixels go
// through encodeUpdate and back through applyUpdate onto an older copy, which has to match inside
// the areas sent and stay untouched elsewhere. Hand-made broken updates and JSON quoting complete
// the set.
struct Good {
    const char* text;
    Command command;
};

class GoodCommand : public ::testing::TestWithParam<Good> {};

TEST_P(GoodCommand, ParsesToItsCommand)
{
    std::string why;
    const auto command = live::parseCommand(GetParam().text, 320, 240, &why);
    // Stops here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(command) << why;
    EXPECT_EQ(*command, GetParam().command);
}

// The display is 320 by 240, so 319 239 is the last valid point. Leading zeros do not mean octal:
// 007 is 7. Commands without a point compare with 0, 0, and restart is valid with or without a
// file name.
INSTANTIATE_TEST_SUITE_P(Table, GoodCommand,
                         ::testing::Values(Good{"press 0 0", {Kind::Press, 0, 0}},
                                           Good{"press 319 239", {Kind::Press, 319, 239}},
                                           Good{"press 007 12", {Kind::Press, 7, 12}},
                                           Good{"release", {Kind::Release, 0, 0}}, Good{"pause", {Kind::Pause, 0, 0}},
                                           Good{"resume", {Kind::Resume, 0, 0}}, Good{"step", {Kind::Step, 0, 0}},
                                           Good{"realtime", {Kind::Realtime, 0, 0}},
                                           Good{"fast", {Kind::Fast, 0, 0}}, Good{"ack", {Kind::Ack, 0, 0}},
                                           Good{"restart", {Kind::Restart, 0, 0}},
                                           Good{"restart touch_demo.elf", {Kind::Restart, 0, 0, "touch_demo.elf"}},
                                           Good{"watch press_count", {Kind::Watch, 0, 0, "press_count"}},
                                           Good{"unwatch _x9", {Kind::Unwatch, 0, 0, "_x9"}}));

// The text is a std::string and not a C string, so that a case can contain a zero byte in the
// middle or at the end.
struct Bad {
    std::string text;
    const char* why;  // a part of the reason given
};

class MalformedMessage : public ::testing::TestWithParam<Bad> {};

TEST_P(MalformedMessage, IsRefusedWithItsReason)
{
    std::string why;
    EXPECT_FALSE(live::parseCommand(GetParam().text, 320, 240, &why));
    // Only part of the reason is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

// The cases also fix which reason wins. A newline after pause is reported as not printable, not as
// an argument, and a number too large to be a coordinate gets the usage text, not the range. Words
// are separated by exactly one space, and signs, exponents and hexadecimal are no numbers here. A
// message of 65 bytes is over the limit; a long unknown word within it is quoted shortened.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedMessage,
    ::testing::Values(Bad{"", "unknown message ''"}, Bad{"jump", "unknown message 'jump'"},
                      Bad{"PAUSE", "unknown"}, Bad{" pause", "unknown"}, Bad{"pause ", "takes no arguments"},
                      Bad{"pause now", "takes no arguments"}, Bad{"press", "press X Y"}, Bad{"press 1", "press X Y"},
                      Bad{"press 1 2 3", "press X Y"}, Bad{"press  1 2", "press X Y"}, Bad{"press -1 5", "press X Y"},
                      Bad{"press +1 5", "press X Y"}, Bad{"press 320 0", "0 <= X < 320"},
                      Bad{"press 0 240", "0 <= Y < 240"}, Bad{"press 99999999999 1", "press X Y"},
                      Bad{"press 1e2 1", "press X Y"}, Bad{"press 0x10 1", "press X Y"},
                      Bad{std::string("pause\0", 6), "not printable"}, Bad{"pause\n", "not printable"},
                      Bad{"caf\xC3\xA9", "not printable"}, Bad{std::string(65, 'x'), "more than 64"},
                      Bad{std::string(100000, 'p'), "100000 bytes"},
                      Bad{"ackack" + std::string(40, 'k'), "unknown message 'ackackkkkkkkkkkk...'"},
                      Bad{"watch", "wants the name of a variable"}, Bad{"watch 9lives", "wants the name"},
                      Bad{"watch a b", "wants the name"}, Bad{"unwatch a-b", "wants the name"},
                      Bad{"restart now", "file name of an image"}, Bad{"restart ../a.elf", "file name of an image"},
                      Bad{"restart /a.elf", "file name"}, Bad{"restart .elf", "file name"},
                      Bad{"restart .a.elf", "file name"}, Bad{"restart a b.elf", "file name"}));

// The reason pointer may be null. With a display of 0 by 0 no point is valid, not even 0 0.
TEST(Command, PointsAreCheckedAgainstTheDisplayGiven)
{
    EXPECT_TRUE(live::parseCommand("press 479 271", 480, 272, nullptr));
    EXPECT_FALSE(live::parseCommand("press 0 0", 0, 0, nullptr)) << "nothing shown yet";
}

// A white picture with one coloured pixel in each column, in row x % height, so it has both long
// equal stretches and single differing pixels. In 320 by 240, column 100 has its pixel in row 100
// and column 240 starts again in row 0. The colour is cut to 16 bits: 100 * 977 = 97700 becomes
// 32164.
std::vector<uint16_t> screen(int width, int height)
{
    std::vector<uint16_t> pixels(static_cast<size_t>(width * height), 0xFFFF);
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(x + width * (x % height))] = uint16_t(x * 977);
    return pixels;
}

TEST(Update, AppliedToAnOldCopyItBringsTheAreaUpToDate)
{
    const std::vector<uint16_t> now = screen(320, 240);
    int width = 320, height = 240;
    // Filled with one value that marks a pixel as untouched, so writes outside the area are
    // noticed as well as missing ones inside.
    std::vector<uint16_t> copy(now.size(), 0x1234);
    const live::Area area{10, 20, 300, 230};
    ASSERT_TRUE(live::applyUpdate(live::encodeUpdate(now, 320, 240, area), width, height, copy));
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // Both corners belong to the area, so columns 10 and 300 and rows 20 and 230 have to
            // be updated.
            const bool inside = x >= area.x0 && x <= area.x1 && y >= area.y0 && y <= area.y1;
            const size_t i = static_cast<size_t>(y * 320 + x);
            ASSERT_EQ(copy[i], inside ? now[i] : 0x1234) << x << ", " << y;
        }
}

TEST(Update, OfSeveralAreasBringsEachUpToDateAndNamesThem)
{
    const std::vector<uint16_t> now = screen(320, 240);
    // The page knows no size yet. The update supplies it, and pixels that no area covers start as
    // 0.
    int width = 0, height = 0;
    std::vector<uint16_t> copy;
    const std::vector<live::Area> areas{{0, 0, 9, 9}, {300, 200, 319, 239}};
    std::vector<live::Area> got;
    ASSERT_TRUE(live::applyUpdate(live::encodeUpdate(now, 320, 240, areas), width, height, copy, &got));
    EXPECT_EQ(got, areas);
    EXPECT_EQ(copy[5 * 320 + 5], now[5 * 320 + 5]);
    EXPECT_EQ(copy[239 * 320 + 319], now[239 * 320 + 319]);
    // The source pixel here is 32164, one of the coloured ones, so 0 proves that it was not sent.
    EXPECT_EQ(copy[100 * 320 + 100], 0) << "outside both";
}

TEST(Update, WhoseAreasNameDisplaysOfTwoSizesIsRefusedAndChangesNothing)
{
    std::vector<uint8_t> update = live::encodeUpdate(screen(320, 240), 320, 240, live::Area{0, 0, 1, 1});
    const std::vector<uint8_t> other = live::encodeUpdate(screen(100, 100), 100, 100, live::Area{0, 0, 1, 1});
    // Updates of several areas are the single ones placed end to end, so joining two gives a
    // well-formed sequence whose headers disagree on the display size. The first part alone would
    // be valid; the copy staying at 7 shows that nothing is written before the later header has
    // been checked.
    update.insert(update.end(), other.begin(), other.end());
    int width = 320, height = 240;
    std::vector<uint16_t> copy(320 * 240, 7);
    EXPECT_FALSE(live::applyUpdate(update, width, height, copy));
    EXPECT_EQ(copy, std::vector<uint16_t>(320 * 240, 7));
}

// Bounds the cost of the encoding at both extremes. The 76800 pixels take 153600 bytes raw; a
// white screen must fit in under 2000, and noise may add less than 2 percent, so it stays below
// 156672.
TEST(Update, FlatScreensTakeFewBytesAndNoisyOnesLittleMoreThanTheirPixels)
{
    const std::vector<uint16_t> white(320 * 240, 0xFFFF);
    EXPECT_LT(live::encodeUpdate(white, 320, 240, {0, 0, 319, 239}).size(), 2000u);
    std::vector<uint16_t> noise(320 * 240);
    // Multiplying the index by a large odd number scatters the values, which leaves hardly any
    // equal neighbours to shorten.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint16_t(i * 2654435761u >> 7);
    EXPECT_LT(live::encodeUpdate(noise, 320, 240, {0, 0, 319, 239}).size(), 320 * 240 * 2 * 102 / 100);
}

TEST(Update, RunsAndLiteralsSplitAtTheirLimits)
{
    // A row of 300 equal pixels, then 300 distinct ones, then a pair.
    std::vector<uint16_t> row(602);
    for (size_t i = 300; i < 600; ++i) row[i] = uint16_t(i);
    // The closing pair makes the encoder switch back from distinct pixels to equal ones and finish
    // exactly at the end of the row.
    row[600] = row[601] = 7;
    int width = 602, height = 1;
    std::vector<uint16_t> copy;
    ASSERT_TRUE(live::applyUpdate(live::encodeUpdate(row, 602, 1, {0, 0, 601, 0}), width, height, copy));
    EXPECT_EQ(copy, row);
}

// The name becomes part of the generated test's name, so it must be unique in the table and
// consist of letters, digits or underscores.
struct Broken {
    const char* name;
    std::vector<uint8_t> bytes;
};

class BrokenUpdate : public ::testing::TestWithParam<Broken> {};

// Starts from a valid 2 by 1 display, the size that the table's complete headers name. After a
// refusal the pixels and the width must be as before, so a caller can go on using its copy.
TEST_P(BrokenUpdate, IsRefusedAndChangesNothing)
{
    int width = 2, height = 1;
    std::vector<uint16_t> pixels = {5, 6};
    EXPECT_FALSE(live::applyUpdate(GetParam().bytes, width, height, pixels));
    EXPECT_EQ(pixels, (std::vector<uint16_t>{5, 6}));
    EXPECT_EQ(width, 2);
}

// Header: 'D', x, y, w, h, display w, display h.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenUpdate,
    ::testing::Values(Broken{"Empty", {}}, Broken{"WrongType", {'X', 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0, 1, 0}},
                      Broken{"ShortHeader", {'D', 0, 0, 0, 0, 1, 0}},
                      Broken{"ZeroArea", {'D', 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 1, 0}},
                      Broken{"AreaOffTheDisplay", {'D', 2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0x80, 1, 0}},
                      Broken{"TooFewPixels", {'D', 0, 0, 0, 0, 2, 0, 1, 0, 2, 0, 1, 0, 0x00, 1, 0}},
                      Broken{"TooManyPixels", {'D', 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0x81, 1, 0}},
                      Broken{"CutPixel", {'D', 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0x00, 1}},
                      Broken{"TrailingBytes", {'D', 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0x80, 1, 0, 9}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Json, StringsAreQuotedAndEscaped)
{
    EXPECT_EQ(live::jsonString("COM1 > 01 04"), "\"COM1 > 01 04\"");
    EXPECT_EQ(live::jsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
}

}  // namespace
