// The touch demo on the real image in the emulated panel: the image's own
// calibration, its buttons, sketch and point label under scripted touches.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "panel.h"
#include "screen_reference.h"
#include "touch_panel.h"

namespace {

constexpr uint32_t kCanvasFill = 36;  // offset of CanvasWidget.FillColour in the image
constexpr uint32_t kCanvasText = 52;  // offset of CanvasWidget.Text
constexpr uint32_t kRed = 0xE00000, kGreen = 0x00A000, kWhite = 0xFFFFFF, kPressedFill = 0x505860;

// GoogleTest builds a new fixture per test, so beeps, presses and drawn pixels from one test can't
// reach another.
class TouchDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.boot();
        // Must follow the boot, which gives the image the chance to set its calibration; a fatal
        // failure here also skips the test body.
        ASSERT_TRUE(sim::connectTouchScreen(panel, touch, sim::TouchScreen::kDefaultCalibration))
            << "the image sets its own calibration";
        touch.startConversions();
    }

    // Plays `script` from now and runs the panel until `ms` after now.
    void play(const std::string& script, uint64_t ms)
    {
        std::istringstream text(script);
        sim::playTouchScript(m, touch, sim::parseTouchScript(text, "script"));
        panel.runFor(ms * sim::kNsPerMs);
    }

    uint32_t rgb(int x, int y) { return sim::Framebuffer::toRgb(panel.screen().pixel(x, y)); }
    std::string labelText() { return m.readString(panel.read32("Point3", kCanvasText)); }
    void expectScreen(const std::string& name)
    {
        const capture::Comparison c = test::compareScreen(
            capture::imageOf(panel.screen()), std::string(PANEL_TEST_SOURCE_DIR) + "/reference/" + name + ".png");
        EXPECT_TRUE(c.matches) << c.message;
    }
    // Takes a 24-bit colour through the 16-bit screen format and back, so that it loses the same
    // low bits as a pixel read by rgb() and the two compare equal.
    static uint32_t shown(uint32_t colour) { return sim::Framebuffer::toRgb(uint16_t(sim::Framebuffer::translateColour(colour))); }

    // Declaration order matters: m refers into panel and touch is built on m, so panel must be
    // constructed first and destroyed last.
    sim::Panel panel{PANEL_TOUCH_DEMO_ELF};
    sim::Machine& m = panel.machine();
    sim::TouchScreen touch{m};
};

TEST_F(TouchDemo, StartScreenShowsButtonsSketchAndAnEmptyPointLabel)
{
    EXPECT_EQ(touch.calibration(), (sim::TouchScreen::Calibration{3, 0, -480, 0, -2, 2000, 7}));
    EXPECT_EQ(panel.read32("g_plParmSet"), panel.symbol("touch_calibration"));
    EXPECT_EQ(labelText(), "-");
    expectScreen("start");
}

TEST_F(TouchDemo, PressedButtonChangesColourBeepsAndNamesThePointUntilReleased)
{
    // Stops at 100 ms, before the release at 150, so the checks below see the button held; the
    // later 150 ms run ends at 250, past the release.
    play("0 press 285 62\n150 release\n", 100);
    EXPECT_EQ(panel.read32("PenRed5", kCanvasFill), kPressedFill);
    EXPECT_EQ(rgb(265, 45), shown(kPressedFill));
    EXPECT_EQ(panel.resident().count("hmi_Beep"), 1u);
    EXPECT_EQ(int32_t(panel.read32("last_press")), 285);
    EXPECT_EQ(int32_t(panel.read32("last_press", 4)), 62);
    EXPECT_EQ(labelText(), "285,62");
    expectScreen("red_pressed");

    panel.runFor(150 * sim::kNsPerMs);
    EXPECT_EQ(rgb(265, 45), shown(kWhite)) << "released";
    EXPECT_EQ(panel.read32("pen_colour"), kRed);
    // The count runs over the whole test, so still 1 means the release added no beep.
    EXPECT_EQ(panel.resident().count("hmi_Beep"), 1u);
}

TEST_F(TouchDemo, DragOnTheSketchDrawsThePathInThePenColour)
{
    play("0 press 285 110\n60 release\n"                                              // the green pen
         "200 press 40 80\n230 press 120 80\n260 press 200 80\n290 press 200 180\n320 release\n",
         500);
    EXPECT_EQ(panel.read32("pen_colour"), kGreen);
    // (80, 80), (160, 80) and (200, 130) lie midway between scripted points, so they are green
    // only if the sketch joins the points with lines.
    for (const auto& [x, y] : {std::pair{40, 80}, {80, 80}, {160, 80}, {200, 80}, {200, 130}, {200, 180}})
        EXPECT_EQ(rgb(x, y), shown(kGreen)) << "(" << x << ", " << y << ")";
    // The midpoint of the straight line from (40, 80) to (200, 180): it would be green if the
    // drag's corner were cut.
    EXPECT_EQ(rgb(120, 130), shown(kWhite)) << "off the path";
    EXPECT_EQ(labelText(), "40,80") << "the last press, not the drag";
    EXPECT_EQ(panel.read32("press_count"), 2u);
    expectScreen("sketch");
}

TEST_F(TouchDemo, ClearButtonClearsTheSketchWhenReleased)
{
    play("0 press 100 100\n30 press 150 150\n60 release\n", 150);
    // Midway along the diagonal stroke; without this check an empty sketch would pass the clearing
    // test.
    ASSERT_NE(rgb(125, 125), shown(kWhite));
    play("0 press 285 209\n60 release\n", 150);
    // ASSERT ends the test at the first wrong pixel instead of reporting up to 188 x 238 of them.
    for (int y = 41; y < 229; ++y)
        for (int x = 11; x < 249; ++x) ASSERT_EQ(rgb(x, y), shown(kWhite)) << "(" << x << ", " << y << ")";
    EXPECT_EQ(labelText(), "285,209");
}

TEST_F(TouchDemo, PressOutsideEveryControlIsNamedToo)
{
    play("0 press 300 20\n60 release\n", 150);
    EXPECT_EQ(labelText(), "300,20");
    EXPECT_EQ(panel.resident().count("hmi_Beep"), 0u);
}

}  // namespace
