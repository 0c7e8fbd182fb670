// CanvasMsgProc against a recording display: what a paint draws, in which
// order, clipped where, and what the application's callback sees.

#include <gtest/gtest.h>

#include <vector>

#include "panel/widget.h"
#include "recording_display.h"
#include "rectangle_compare.h"

namespace {

using capture::DriverCall;
using capture::fill;
using capture::lineH;
using capture::lineV;
using capture::RecordingDisplay;

// Sends messages to CanvasMsgProc and compares the driver calls that reach a RecordingDisplay with
// calls worked out by hand. The fixture's make() fills in a canvas tied to the shared display,
// paint() delivers the message, and callsFrom() cuts off the calls already checked. Text is
// compared with what GrStringDraw produces on a second display, so a test states only position,
// clip and opacity. Tests that paint in a loop clear the display before each canvas, because call
// indexes count from the last clear.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kLabel = CANVAS_OUTLINE | CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_OPAQUE;  // 0x027

uint32_t native(uint32_t colour) { return RecordingDisplay::native(colour); }

// A canvas record with a place for what its paint callback saw.
struct TestCanvas {
    // Must stay the first member: recordPaint casts the Widget pointer it is given back to the
    // enclosing TestCanvas, which works only while both records start at the same address.
    CanvasWidget canvas;
    RecordingDisplay* display = nullptr;
    bool painted = false;
    GrContext seen{};
    size_t callsBefore = 0;  // driver calls made before the callback
};

void recordPaint(Widget* widget, GrContext* context)
{
    TestCanvas& t = *reinterpret_cast<TestCanvas*>(widget);
    t.painted = true;
    t.seen = *context;
    // Taken before the pixel below is drawn, so callsBefore + 1 equals the final call count only
    // if nothing is drawn after the callback.
    t.callsBefore = t.display->calls.size();
    // Something of its own, to show it is drawn last.
    context->Display->DrawPixel(context->Display->DriverData, 0, 0, 0x1234);
}

class Canvas : public ::testing::Test {
protected:
    // OnPaint is set whatever the style, so a test can tell that a canvas without CANVAS_APP_DRAWN
    // leaves its callback alone. Members not set here, such as Image, start zeroed.
    TestCanvas make(Rectangle position, uint32_t style, const char* text = "Year4")
    {
        TestCanvas t{};
        CanvasWidget& c = t.canvas;
        c.Base.Size = sizeof(CanvasWidget);
        c.Base.Display = display.driver();
        c.Base.Position = position;
        c.Base.MsgProc = CanvasMsgProc;
        c.Style = style;
        c.FillColour = kWhite;
        c.OutlineColour = kBlack;
        c.TextColour = kBlack;
        c.Font = &g_sFontCm14;
        c.Text = text;
        c.OnPaint = recordPaint;
        t.display = &display;
        return t;
    }

    uint32_t paint(TestCanvas& t, uint32_t message = MSG_PAINT)
    {
        return CanvasMsgProc(&t.canvas.Base, message, 0, 0);
    }

    // The calls of GrStringDraw on its own: the text in black on white, at
    // (x, y), clipped to `clip`.
    static std::vector<DriverCall> textAlone(const char* text, int32_t x, int32_t y, Rectangle clip, uint32_t opaque)
    {
        // A display of its own keeps these reference calls out of the recording under test.
        RecordingDisplay alone;
        GrContext context;
        GrContextInit(&context, alone.driver());
        GrContextClipRegionSet(&context, &clip);
        GrContextFontSet(&context, &g_sFontCm14);
        GrContextForegroundSet(&context, kBlack);
        GrContextBackgroundSet(&context, kWhite);
        GrStringDraw(&context, text, -1, x, y, opaque);
        return alone.calls;
    }

    // `first` must not exceed the number of recorded calls, so callers check the size beforehand
    // wherever the paint might have drawn less.
    std::vector<DriverCall> callsFrom(size_t first) const
    {
        return {display.calls.begin() + static_cast<ptrdiff_t>(first), display.calls.end()};
    }

    // Adds a check to each test: the display must have recorded no violation by the end, even
    // where the test compares only some of the calls.
    void TearDown() override { EXPECT_EQ(display.violations, std::vector<std::string>{}); }

    RecordingDisplay display;
};

TEST_F(Canvas, LabelIsFilledOutlinedAndGetsItsTextCentredInsideTheOutline)
{
    TestCanvas t = make({22, 39, 84, 65}, kLabel);
    EXPECT_EQ(paint(t), 1u);
    ASSERT_GE(display.calls.size(), 5u);
    // One fill, then the outline clockwise from the top. Each line leaves out the corner already
    // drawn: the right one starts at row 40, the bottom one stops at column 83, the left one at
    // row 64.
    EXPECT_EQ(std::vector<DriverCall>(display.calls.begin(), display.calls.begin() + 5),
              (std::vector<DriverCall>{
                  fill(22, 39, 84, 65, native(kWhite)),
                  lineH(22, 84, 39, native(kBlack)),
                  lineV(84, 40, 65, native(kBlack)),
                  lineH(22, 83, 65, native(kBlack)),
                  lineV(22, 40, 64, native(kBlack)),
              }));
    // The text is 37 by 14 pixels. The centre is 22 + 63 / 2 = 53 across and 39 + 27 / 2 = 52
    // down, so the text starts at 53 - 18 = 35 and 52 - 7 = 45.
    EXPECT_EQ(callsFrom(5), textAlone("Year4", 35, 45, {23, 40, 83, 64}, CANVAS_TEXT_OPAQUE));
    EXPECT_FALSE(t.painted);
}

TEST_F(Canvas, TextIsPlacedByTheAlignmentBits)
{
    struct Case {
        const char* name;
        Rectangle position;
        uint32_t style;
        int32_t x, y;
        Rectangle clip;        // of the text
        // 5 is a fill and four lines, 1 a fill alone. It is 2 where only the right and bottom
        // lines of the outline are on the display.
        size_t callsBefore;    // of the fill and the outline
    };
    const Rectangle label{22, 39, 84, 65}, inside{23, 40, 83, 64};
    // Right alignment gives 83 - 37 = 46, so the last text column is 82, one short of the inner
    // edge 83. When opposite bits are both set, left and top win. For the canvas partly off the
    // display, centring gives x = -8 and y = 3, while left and top start from the clip, which is
    // clamped to 0 and then shrunk to 1.
    const Case cases[] = {
        {"right: ends one short of the edge", label, kLabel | CANVAS_TEXT_RIGHT, 83 - 37, 45, inside, 5},
        {"bottom: ends one short of the edge", label, kLabel | CANVAS_TEXT_BOTTOM, 35, 64 - 14, inside, 5},
        {"left", label, kLabel | CANVAS_TEXT_LEFT, 23, 45, inside, 5},
        {"top", label, kLabel | CANVAS_TEXT_TOP, 35, 40, inside, 5},
        {"left and right: left", label, kLabel | CANVAS_TEXT_LEFT | CANVAS_TEXT_RIGHT, 23, 45, inside, 5},
        {"top and bottom: top", label, kLabel | CANVAS_TEXT_TOP | CANVAS_TEXT_BOTTOM, 35, 40, inside, 5},
        {"right without outline: the unshrunk edge", label, CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_RIGHT, 84 - 37,
         45, label, 1},
        // Centred on the whole position, placed at the clamped clip's edges
        // (the outline's top and left edges lie off the display).
        {"partly off the display, centred", {-20, -10, 40, 30}, CANVAS_TEXT, -20 + 30 - 18, -10 + 20 - 7,
         {0, 0, 40, 30}, 0},
        {"partly off the display, left and top", {-20, -10, 40, 30},
         CANVAS_OUTLINE | CANVAS_TEXT | CANVAS_TEXT_LEFT | CANVAS_TEXT_TOP, 1, 1, {1, 1, 39, 29}, 2},
    };
    for (const Case& c : cases) {
        display.clear();
        TestCanvas t = make(c.position, c.style);
        paint(t);
        const std::vector<DriverCall> text = textAlone("Year4", c.x, c.y, c.clip, c.style & CANVAS_TEXT_OPAQUE);
        // Without this, a text that lies wholly outside its clip would compare two empty lists and
        // pass.
        ASSERT_FALSE(text.empty()) << c.name;
        ASSERT_GE(display.calls.size(), c.callsBefore) << c.name;
        EXPECT_EQ(callsFrom(c.callsBefore), text) << c.name;
    }
}

TEST_F(Canvas, StyleZeroPaintsNothing)
{
    TestCanvas t = make({10, 10, 50, 50}, 0);
    // The paint message is claimed even when there is nothing to draw.
    EXPECT_EQ(paint(t), 1u);
    EXPECT_TRUE(display.calls.empty());
    EXPECT_EQ(display.translateCount, 0);
}

TEST_F(Canvas, MessagesOtherThanPaintAreNotClaimedAndDrawNothing)
{
    // Many style bits are set, so a message wrongly handled as a paint would leave drawing calls
    // or a painted flag behind.
    TestCanvas t = make({10, 10, 50, 50}, 0x3FF);
    for (const uint32_t message : std::initializer_list<uint32_t>{MSG_SCAN, MSG_POINTER_DOWN, MSG_POINTER_MOVE,
                                                                   MSG_POINTER_UP, MSG_TIMER, 0x1234u})
        EXPECT_EQ(paint(t, message), 0u) << "message " << message;
    EXPECT_TRUE(display.calls.empty());
    EXPECT_EQ(display.translateCount, 0);
    EXPECT_FALSE(t.painted);
}

// Two pixels wide, the outline leaves an inner clip with XMin one greater
// than XMax; text and image are drawn against it and make no call.
TEST_F(Canvas, OutlinedCanvasTwoPixelsWideDrawsOnlyItsOutline)
{
    static const uint8_t image[] = {0x01, 8, 0, 2, 0, 0xFF, 0xFF};
    TestCanvas t = make({100, 100, 101, 120}, CANVAS_OUTLINE | CANVAS_TEXT | CANVAS_IMAGE | CANVAS_APP_DRAWN);
    t.canvas.Image = image;
    paint(t);
    EXPECT_EQ(callsFrom(0), (std::vector<DriverCall>{
                                lineH(100, 101, 100, native(kBlack)),
                                lineV(101, 101, 120, native(kBlack)),
                                lineH(100, 100, 120, native(kBlack)),
                                lineV(100, 101, 119, native(kBlack)),
                                capture::pixel(0, 0, 0x1234),
                            }));
    // Shrinking columns 100..101 by one on each side gives 101..100. The callback still runs and
    // gets this reversed clip as it is, so a callback must cope with an empty area.
    EXPECT_EQ(t.seen.Clip, (Rectangle{101, 101, 100, 119}));
}

TEST_F(Canvas, OneBitImageIsCentredInTextColourOnFillColourBeforeTheText)
{
    const uint32_t text = 0x00C000, fillColour = 0x2040FF;
    // 5 x 3: rows 10101, 01010, 11111.
    static const uint8_t image[] = {0x01, 5, 0, 3, 0, 0b10101000, 0b01010000, 0b11111000};
    TestCanvas t = make({10, 20, 29, 61}, CANVAS_FILL | CANVAS_IMAGE | CANVAS_TEXT | CANVAS_TEXT_TOP, "i");
    t.canvas.Image = image;
    t.canvas.TextColour = text;
    t.canvas.FillColour = fillColour;
    paint(t);
    // Centre (20, 41): the image's top-left pixel at (20 - 2, 41 - 1); the
    // text at the top, rows 20..33, clear of it.
    const char* rows[] = {"10101", "01010", "11111"};
    // A set bit takes the text colour and a clear bit the fill colour. The canvas is 20 by 42
    // pixels, so the centre is 10 + 10 = 20 and 20 + 21 = 41: with an even size it is the later of
    // the two middle pixels.
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(display.at(18 + x, 40 + y), native(rows[y][x] == '1' ? text : fillColour)) << x << "," << y;
    // More than four calls means that at least one follows the fill and the three image rows, so
    // the last loop really looks at text calls.
    ASSERT_GT(display.calls.size(), 4u);
    EXPECT_EQ(display.calls[0].kind, DriverCall::Fill);
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(display.calls[i].kind, DriverCall::PixelRow) << "call " << i;
    for (size_t i = 4; i < display.calls.size(); ++i) EXPECT_NE(display.calls[i].kind, DriverCall::PixelRow);
}

TEST_F(Canvas, PaintCallbackComesLastAndSeesTheContextAsThePaintLeftIt)
{
    struct Case {
        const char* name;
        Rectangle position;
        uint32_t style;
        Rectangle clip;
        uint32_t foreground, background;
        const Font* font;
    };
    const uint32_t outline = 0x804020, text = 0x102030, fillColour = 0xF0E0D0;
    // The context carries over what the last drawing step set. An outline alone leaves its colour
    // as foreground and the background at 0; text then replaces both colours, sets the font and
    // shrinks the clip. The background is the fill colour even though this text is not opaque.
    const Case cases[] = {
        {"only the callback: the clamped area, colours 0, no font", {-5, 10, 400, 50}, CANVAS_APP_DRAWN,
         {0, 10, 319, 50}, 0, 0, nullptr},
        {"outline without text or image: the clip unshrunk", {10, 10, 50, 50}, CANVAS_OUTLINE | CANVAS_APP_DRAWN,
         {10, 10, 50, 50}, native(outline), 0, nullptr},
        {"outlined text: the clip shrunk, the text's colours and font", {10, 10, 50, 50},
         CANVAS_OUTLINE | CANVAS_FILL | CANVAS_TEXT | CANVAS_APP_DRAWN, {11, 11, 49, 49}, native(text),
         native(fillColour), &g_sFontCm14},
    };
    for (const Case& c : cases) {
        display.clear();
        TestCanvas t = make(c.position, c.style);
        t.canvas.OutlineColour = outline;
        t.canvas.TextColour = text;
        t.canvas.FillColour = fillColour;
        paint(t);
        ASSERT_TRUE(t.painted) << c.name;
        EXPECT_EQ(t.callsBefore + 1, display.calls.size()) << c.name;
        EXPECT_EQ(t.seen.Size, 28u) << c.name;
        EXPECT_EQ(t.seen.Display, display.driver()) << c.name;
        EXPECT_EQ(t.seen.Clip, c.clip) << c.name;
        EXPECT_EQ(t.seen.Foreground, c.foreground) << c.name;
        EXPECT_EQ(t.seen.Background, c.background) << c.name;
        EXPECT_EQ(t.seen.Font, c.font) << c.name;
    }
}

TEST_F(Canvas, EveryPaintTranslatesItsColoursAfresh)
{
    TestCanvas t = make({22, 39, 84, 65}, kLabel);
    paint(t);
    // Outline and text share black, and fill and text background share white, yet four
    // translations are expected: equal colours are not looked up once and reused.
    EXPECT_EQ(display.translateCount, 4);  // fill, outline, text foreground and background
    t.canvas.FillColour = 0x00FF00;
    display.clear();
    paint(t);
    // Four again, not eight, because clear() also resets the count.
    EXPECT_EQ(display.translateCount, 4);
    ASSERT_FALSE(display.calls.empty());
    EXPECT_EQ(display.calls[0], fill(22, 39, 84, 65, native(0x00FF00)));
}

}  // namespace
