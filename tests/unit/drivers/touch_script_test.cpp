// The emulated panel's touch script: what it accepts and how it refuses bad
// input, naming the line.

#include <gtest/gtest.h>

#include <sstream>

#include "touch_panel.h"

namespace {

// The name is used only for error messages; the text comes from the string and no file is opened.
sim::TouchScript parse(const std::string& text)
{
    std::istringstream in(text);
    return sim::parseTouchScript(in, "touch.txt");
}

TEST(TouchScript, ReadsCalibrationPressesDragsAndReleases)
{
    // The comment line, the blank line and the trailing comment must all be skipped. This
    // calibration maps raw readings to equal screen coordinates, so x and y can be checked as
    // written.
    const sim::TouchScript s = parse(
        "# a drag\n"
        "calibration 1 0 0 0 1 0 1\n"
        "\n"
        "0 press 300 200   # raw = screen\n"
        "25 press 310 220\n"
        "25 release\n");
    EXPECT_EQ(s.calibration, (sim::TouchScreen::Calibration{1, 0, 0, 0, 1, 0, 1}));
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_TRUE(s.events[0].press);
    EXPECT_EQ(s.events[0].atNs, 0u);
    // Times are given in milliseconds and kept in nanoseconds. Two events at 25 are accepted,
    // since only a step back in time is refused.
    EXPECT_EQ(s.events[1].atNs, 25 * sim::kNsPerMs);
    EXPECT_EQ(s.events[1].x, 310);
    EXPECT_EQ(s.events[1].y, 220);
    EXPECT_FALSE(s.events[2].press);
    EXPECT_EQ(s.endNs(), 25 * sim::kNsPerMs);
}

TEST(TouchScript, WithoutCalibrationLineUsesTheDefaultSet)
{
    EXPECT_EQ(parse("0 press 0 0\n").calibration, sim::TouchScreen::kDefaultCalibration);
    // An empty script is valid and has no events.
    EXPECT_TRUE(parse("").events.empty());
}

TEST(TouchScript, BadLinesAreRefusedWithTheirPlace)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"soon press 1 2\n", "touch.txt:1: 'soon' is not a time in milliseconds"},
        {"-5 release\n", "touch.txt:1: '-5' is not a time in milliseconds"},
        {"99999999999999999999 release\n", "touch.txt:1: '99999999999999999999' is not a time in milliseconds"},
        {"10 release\n5 release\n", "touch.txt:2: time 5 lies before the event above"},
        {"0 tap 1 2\n", "touch.txt:1: 'tap' is neither press nor release"},
        {"0\n", "touch.txt:1: '' is neither press nor release"},
        {"0 press 10\n", "touch.txt:1: press wants a screen point: <ms> press <x> <y>"},
        {"0 press 10 1e3\n", "touch.txt:1: press wants a screen point: <ms> press <x> <y>"},
        {"0 release now\n", "touch.txt:1: unexpected 'now' at the end"},
        {"0 release\ncalibration 1 0 0 0 1 0 1\n", "touch.txt:2: the calibration comes before every event"},
        {"calibration 1 0 0 0 1 0\n", "touch.txt:1: calibration wants seven 32-bit integers"},
        {"calibration 1 0 0 0 1 0 1 1\n", "touch.txt:1: calibration wants seven 32-bit integers"},
        {"calibration 1 0 0 0 1 0 4294967296\n", "touch.txt:1: calibration wants seven 32-bit integers"},
        {"0 press 320 10\n", "touch.txt:1: press 320 10 lies outside the 320 x 240 screen"},
        {"0 press 10 240\n", "touch.txt:1: press 10 240 lies outside the 320 x 240 screen"},
        {"0 press -1 10\n", "touch.txt:1: press -1 10 lies outside the 320 x 240 screen"},
        {"calibration 1 0 0 0 1 0 100\n0 press 300 10\n",
         "touch.txt:2: touch screen: no reading in the converter's range maps onto (300, 10)"},
        {"calibration 1 0 0 0 1 0 0\n0 press 1 1\n",
         "touch.txt:2: touch screen: the calibration set has no inverse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            // Reached only when the script was accepted; the other cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const sim::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
