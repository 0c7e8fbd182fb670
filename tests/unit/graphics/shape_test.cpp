// Lines and rectangles: clipping, driver call lists, and the guard against
// an inverted clip.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "panel/graphics.h"
#include "recording_display.h"
#include "rectangle_compare.h"

namespace {

using capture::DriverCall;
using capture::fill;
using capture::lineH;
using capture::lineV;
using capture::RecordingDisplay;
using Calls = std::vector<DriverCall>;

// Draws lines, fills and outlines into a recording display and compares the driver calls that come
// out with a hand-written list, in order and with exact coordinates. A fresh Drawing is built for
// each case, so no calls carry over from one to the next. The context is given kInk, and the
// expected calls hold the same colour passed through RecordingDisplay::native. The last group
// sends clips whose minimum lies above their maximum through the same drawing functions and
// expects no call at all.
constexpr uint32_t kInk = 0x00C080;
const uint32_t kNative = RecordingDisplay::native(kInk);

// Display and context live in one object: shapes are drawn through context, and the outcome is
// read back from display.calls. The default clip is the whole 320 x 240 display with inclusive
// bounds, hence 319 and 239.
struct Drawing {
    RecordingDisplay display{320, 240};
    GrContext context{};
    explicit Drawing(Rectangle clip = {0, 0, 319, 239})
    {
        GrContextInit(&context, display.driver());
        // Assigned after GrContextInit so that the case's clip is the one in force while drawing.
        context.Clip = clip;  // stored as given, as the canvas's shrink does
        hmi_SetForeground(&context, kInk);
    }
};

// ---- lines -----------------------------------------------------------------

struct LineCase {
    const char* what;
    Rectangle clip;
    bool vertical;
    int32_t a, b, c;  // H: x1, x2, y. V: x, y1, y2.
    // Written with ends in ascending order and already clipped, even where the inputs are
    // reversed. An empty list means the line must not reach the driver.
    Calls expected;
};

class Lines : public testing::TestWithParam<LineCase> {};

TEST_P(Lines, MakeOneClippedDriverCallOrNone)
{
    const LineCase& t = GetParam();
    Drawing d(t.clip);
    if (t.vertical)
        GrLineDrawV(&d.context, t.a, t.b, t.c);
    else
        GrLineDrawH(&d.context, t.a, t.b, t.c);
    // Comparing the whole list also catches a second call or a zero-length extra one, which a
    // check of the painted pixels would miss.
    EXPECT_EQ(d.display.calls, t.expected) << t.what;
    EXPECT_TRUE(d.display.violations.empty());
}

constexpr Rectangle kFull = {0, 0, 319, 239};
// Deliberately away from the display's borders, so a line can lie outside this clip and still be
// on the display. Only the clip can then account for a missing or shortened call.
constexpr Rectangle kBox = {10, 10, 100, 100};

// Cases come in pairs around each inclusive edge: row 100 is drawn and row 101 is not, a line
// ending at column 10 leaves one pixel and one ending at 9 leaves none. In the first case 330 and
// -20 are put in order as -20..330 and then cut to 0..319. Test names accept only letters, digits
// and underscores, so the index names the case and the text in "what" is printed on failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    testing::Values(
        LineCase{"H beyond both sides, ends reversed", kFull, false, 330, -20, 5, {lineH(0, 319, 5, kNative)}},
        LineCase{"H on the row below the clip", kBox, false, 0, 200, 101, {}},
        LineCase{"H on the last row of the clip", kBox, false, 0, 200, 100, {lineH(10, 100, 100, kNative)}},
        LineCase{"H on the row above the clip", kBox, false, 0, 200, 9, {}},
        LineCase{"H inside, ends reversed", kBox, false, 50, 20, 30, {lineH(20, 50, 30, kNative)}},
        LineCase{"H ending one left of the clip", kBox, false, 0, 9, 50, {}},
        LineCase{"H touching the clip's first column", kBox, false, 0, 10, 50, {lineH(10, 10, 50, kNative)}},
        LineCase{"H starting one right of the clip", kBox, false, 101, 300, 50, {}},
        LineCase{"V in the column left of the clip", kBox, true, 9, 0, 239, {}},
        LineCase{"V in the column right of the clip", kBox, true, 101, 50, 50, {}},
        LineCase{"V beyond both ends, ends reversed", kBox, true, 50, 300, -300, {lineV(50, 10, 100, kNative)}},
        LineCase{"V ending one above the clip", kBox, true, 50, 0, 9, {}},
        LineCase{"V starting one below the clip", kBox, true, 50, 101, 200, {}},
        LineCase{"V one pixel on the clip's corner", kBox, true, 100, 100, 100, {lineV(100, 100, 100, kNative)}}),
    [](const testing::TestParamInfo<LineCase>& param) { return "Case" + std::to_string(param.index); });

// ---- filled rectangles -----------------------------------------------------

struct FillCase {
    const char* what;
    Rectangle clip;
    Rectangle rect;
    Calls expected;
};

class Fills : public testing::TestWithParam<FillCase> {};

TEST_P(Fills, FillTheOrderedClippedRectangleOrNothing)
{
    const FillCase& t = GetParam();
    Drawing d(t.clip);
    // A separate copy goes to GrRectFill, which leaves t.rect as an untouched baseline for the
    // checks below.
    const Rectangle rect = t.rect;
    GrRectFill(&d.context, &rect);
    EXPECT_EQ(d.display.calls, t.expected) << t.what;
    EXPECT_TRUE(d.display.violations.empty());
    // Ordering the corners must not write back to the caller's rectangle. With {10, 20, 5, 2},
    // sorting in place would turn XMin from 10 into 5 and YMax from 2 into 20.
    EXPECT_EQ(rect.XMin, t.rect.XMin);
    EXPECT_EQ(rect.YMax, t.rect.YMax);
}

// The fields run XMin, YMin, XMax, YMax, so the first case has both axes reversed and is filled as
// columns 5..10, rows 2..20. The two corner cases overlap the clip in a single pixel, and the last
// four miss it by one row or column on one side each.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fills,
    testing::Values(FillCase{"corners reversed", kFull, {10, 20, 5, 2}, {fill(5, 2, 10, 20, kNative)}},
                    FillCase{"touching the clip's top-left corner", kBox, {0, 0, 10, 10}, {fill(10, 10, 10, 10, kNative)}},
                    FillCase{"touching the clip's bottom-right corner", kBox, {100, 100, 200, 200},
                             {fill(100, 100, 100, 100, kNative)}},
                    FillCase{"larger than the clip", kBox, {-5, 0, 400, 300}, {fill(10, 10, 100, 100, kNative)}},
                    FillCase{"left of the clip", kBox, {0, 0, 9, 200}, {}},
                    FillCase{"right of the clip", kBox, {101, 0, 200, 200}, {}},
                    FillCase{"above the clip", kBox, {0, 0, 200, 9}, {}},
                    FillCase{"below the clip", kBox, {0, 101, 200, 200}, {}}),
    [](const testing::TestParamInfo<FillCase>& param) { return "Case" + std::to_string(param.index); });

struct PanelFillCase {
    int32_t x1, y1, x2, y2;
    Calls expected;
};

class PanelFills : public testing::TestWithParam<PanelFillCase> {};

// The arguments are 32 bits wide, but the fill uses their low 16 bits read as a signed value, and
// orders and clips the corners afterwards.
TEST_P(PanelFills, UseTheLow16BitsOfEachValue)
{
    const PanelFillCase& t = GetParam();
    Drawing d;
    hmi_FillRect(&d.context, t.x1, t.y1, t.x2, t.y2);
    EXPECT_EQ(d.display.calls, t.expected);
    EXPECT_TRUE(d.display.violations.empty());
}

// 0x10000 + 50 keeps only 50. 0x1FFFF keeps 0xFFFF, which is -1, so the columns 10 and -1 become
// -1..10 and are cut to 0..10. 0x8000 is -32768 and ends up at column 0 in the same way.
INSTANTIATE_TEST_SUITE_P(Cases, PanelFills,
                         testing::Values(PanelFillCase{0, 0, 320, 240, {fill(0, 0, 319, 239, kNative)}},
                                         PanelFillCase{0, 0, 0x10000 + 50, 0x20000 + 60, {fill(0, 0, 50, 60, kNative)}},
                                         PanelFillCase{10, 5, 0x1FFFF, 20, {fill(0, 5, 10, 20, kNative)}},
                                         PanelFillCase{0x8000, 0, 5, 5, {fill(0, 0, 5, 5, kNative)}}));

// ---- rectangle outlines ----------------------------------------------------

struct OutlineCase {
    const char* what;
    Rectangle rect;
    Calls expected;
};

class Outlines : public testing::TestWithParam<OutlineCase> {};

// The order is top, right, bottom, left, and each edge leaves out the corners already drawn. The
// order matters here because the lists are compared call by call.
TEST_P(Outlines, DrawTheEdgesClockwiseAndStopEarly)
{
    const OutlineCase& t = GetParam();
    Drawing d;
    GrRectDraw(&d.context, &t.rect);
    EXPECT_EQ(d.display.calls, t.expected) << t.what;
    EXPECT_TRUE(d.display.violations.empty());
}

// For the whole display the top takes columns 0..319, the right edge starts at row 1, the bottom
// stops at column 318 and the left edge covers rows 1..238. With rows 5..6 the left edge would run
// from 6 to 5; line drawing swaps reversed ends, so it must be skipped, not passed on, or two
// pixels would be drawn again. In the partly hidden case the right edge at column 400 vanishes
// while the other three are still drawn.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outlines,
    testing::Values(OutlineCase{"one pixel", {10, 10, 10, 10}, {lineH(10, 10, 10, kNative)}},
                    OutlineCase{"the whole display",
                                {0, 0, 319, 239},
                                {lineH(0, 319, 0, kNative), lineV(319, 1, 239, kNative), lineH(0, 318, 239, kNative),
                                 lineV(0, 1, 238, kNative)}},
                    OutlineCase{"two rows: no left edge",
                                {5, 5, 9, 6},
                                {lineH(5, 9, 5, kNative), lineV(9, 6, 6, kNative), lineH(5, 8, 6, kNative)}},
                    OutlineCase{"one row", {3, 7, 12, 7}, {lineH(3, 12, 7, kNative)}},
                    OutlineCase{"one column: top pixel and right edge", {7, 3, 7, 8},
                                {lineH(7, 7, 3, kNative), lineV(7, 4, 8, kNative)}},
                    OutlineCase{"partly off the display: each edge clipped on its own",
                                {10, 10, 400, 100},
                                {lineH(10, 319, 10, kNative), lineH(10, 319, 100, kNative), lineV(10, 11, 99, kNative)}},
                    OutlineCase{"wholly off the display", {-20, -20, -5, -5}, {}}),
    [](const testing::TestParamInfo<OutlineCase>& param) { return "Case" + std::to_string(param.index); });

// Checks the same edge rules without a call list, by counting how often each pixel is hit. Drawing
// a corner twice would not show in the finished picture, but it does show in the count.
TEST(Outlines, DrawEveryOutlinePixelExactlyOnce)
{
    // Sizes 1 and 2 are where edges collapse or lose their inner part; 3 to 5 have a real interior
    // that must stay empty.
    for (int w = 1; w <= 5; ++w) {
        for (int h = 1; h <= 5; ++h) {
            Drawing d;
            const Rectangle rect = {20, 30, static_cast<int16_t>(20 + w - 1), static_cast<int16_t>(30 + h - 1)};
            GrRectDraw(&d.context, &rect);
            std::map<std::pair<int, int>, int> hits;
            // The meaning of a, b and c depends on the kind: a horizontal call holds x1, x2, y and
            // a vertical one x, y1, y2. Any other kind is a failure, since even a one-pixel edge
            // is expected as a line.
            for (const DriverCall& c : d.display.calls) {
                if (c.kind == DriverCall::LineH)
                    for (int x = c.a; x <= c.b; ++x) ++hits[{x, c.c}];
                else if (c.kind == DriverCall::LineV)
                    for (int y = c.b; y <= c.c; ++y) ++hits[{c.a, y}];
                else
                    ADD_FAILURE() << "unexpected " << c;
            }
            // Built from the definition of a border pixel, independently of the edge order. All
            // counts are 1, so comparing the maps finds missing, extra and repeated pixels at
            // once; a 3 x 3 outline has 8 entries.
            std::map<std::pair<int, int>, int> outline;
            for (int y = rect.YMin; y <= rect.YMax; ++y)
                for (int x = rect.XMin; x <= rect.XMax; ++x)
                    if (x == rect.XMin || x == rect.XMax || y == rect.YMin || y == rect.YMax) outline[{x, y}] = 1;
            EXPECT_EQ(hits, outline) << w << " x " << h;
            EXPECT_TRUE(d.display.violations.empty());
        }
    }
}

// ---- inverted clip ---------------------------------------------------------

struct InvertedCase {
    const char* what;
    Rectangle clip;
};

class InvertedClip : public testing::TestWithParam<InvertedCase> {};

TEST_P(InvertedClip, DrawsNothingAndNeverReachesTheDriverReversed)
{
    const std::vector<std::pair<const char*, std::function<void(const GrContext*)>>> shapes = {
        {"horizontal line across it", [](const GrContext* c) { GrLineDrawH(c, 0, 319, 55); }},
        {"horizontal line 30..60", [](const GrContext* c) { GrLineDrawH(c, 30, 60, 55); }},
        {"vertical line across it", [](const GrContext* c) { GrLineDrawV(c, 45, 0, 239); }},
        {"vertical line in its columns", [](const GrContext* c) { GrLineDrawV(c, 55, 0, 239); }},
        {"filled rectangle over it", [](const GrContext* c) {
             const Rectangle r = {0, 0, 319, 239};
             GrRectFill(c, &r);
         }},
        {"outline over it", [](const GrContext* c) {
             const Rectangle r = {0, 0, 319, 239};
             GrRectDraw(c, &r);
         }},
        {"outline of the canvas area", [](const GrContext* c) {
             const Rectangle r = {40, 40, 60, 60};
             GrRectDraw(c, &r);
         }},
        {"panel fill", [](const GrContext* c) { hmi_FillRect(c, 0, 0, 320, 240); }},
    };
    for (const auto& [name, draw] : shapes) {
        Drawing d(GetParam().clip);
        draw(&d.context);
        // The streamed message is evaluated only when the check fails, so front() is reached only
        // with at least one recorded call.
        EXPECT_TRUE(d.display.calls.empty()) << GetParam().what << ", " << name << ": " << d.display.calls.size()
                                             << " calls, first " << d.display.calls.front();
        EXPECT_TRUE(d.display.violations.empty());
    }
}

// The last clip is what remains of a canvas on columns 50..51 and rows 40..60 once one pixel is
// taken off each side: columns 51..50, rows 41..59.
INSTANTIATE_TEST_SUITE_P(Cases, InvertedClip,
                         testing::Values(InvertedCase{"columns inverted", {50, 50, 40, 60}},
                                         InvertedCase{"rows inverted", {40, 60, 70, 50}},
                                         InvertedCase{"both inverted", {60, 60, 50, 50}},
                                         InvertedCase{"outlined canvas two pixels wide", {51, 41, 50, 59}}),
                         [](const testing::TestParamInfo<InvertedCase>& param) {
                             return "Case" + std::to_string(param.index);
                         });

}  // namespace
