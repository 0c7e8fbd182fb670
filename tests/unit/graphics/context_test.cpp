// Drawing context: initialisation, clip clamping and colour setting.

#include <gtest/gtest.h>

#include <cstring>

#include "panel/graphics.h"
#include "recording_display.h"
#include "rectangle_compare.h"

namespace {

using capture::RecordingDisplay;

// Checks how a GrContext is filled from a display's driver record and then changed by its setters.
// GrContextInit comes first in each test, because the clip limits and the colour translation both
// depend on the display it stores. The context is filled with 0xA5 here so that a field the
// initialisation leaves out cannot pass as zero by luck. The clip's maximum is inclusive, so 320
// by 240 ends at 319, 239.
TEST(GrContextInit, CoversTheWholeDisplayWithClearedColoursAndNoFont)
{
    RecordingDisplay display(320, 240);
    GrContext context;
    std::memset(&context, 0xA5, sizeof context);
    GrContextInit(&context, display.driver());
    EXPECT_EQ(context.Size, 28u);
    EXPECT_EQ(context.Display, display.driver());
    EXPECT_EQ(context.Clip, (Rectangle{0, 0, 319, 239}));
    EXPECT_EQ(context.Foreground, 0u);
    EXPECT_EQ(context.Background, 0u);
    EXPECT_EQ(context.Font, nullptr);
    EXPECT_TRUE(display.calls.empty());
}

TEST(GrContextInit, TakesItsBoundsFromTheDriverRecord)
{
    RecordingDisplay display(100, 50);
    GrContext context;
    GrContextInit(&context, display.driver());
    EXPECT_EQ(context.Clip, (Rectangle{0, 0, 99, 49}));
}

struct ClipCase {
    const char* what;
    Rectangle given;
    Rectangle expected;
};

class ClipRegionSet : public testing::TestWithParam<ClipCase> {};

// The limits are those of the 320 by 240 display: 0 to 319 across and 0 to 239 down. The rectangle
// is passed by pointer, so the copy is compared afterwards to show that clamping happens in the
// context only.
TEST_P(ClipRegionSet, ClampsEachCoordinateOnItsOwn)
{
    RecordingDisplay display(320, 240);
    GrContext context;
    GrContextInit(&context, display.driver());
    const Rectangle given = GetParam().given;
    GrContextClipRegionSet(&context, &given);
    EXPECT_EQ(context.Clip, GetParam().expected);
    EXPECT_EQ(given, GetParam().given) << "the caller's rectangle is left alone";
}

// Each of the four values is clamped alone, without swapping or rejecting. A range of 400 to 500
// becomes 319 to 319, a column still inside the display, and an inverted 50 to 40 is kept, so
// drawing code has to cope with a minimum above the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipRegionSet,
    testing::Values(ClipCase{"inside", {22, 39, 84, 65}, {22, 39, 84, 65}},
                    ClipCase{"beyond every edge", {-10, -5, 400, 300}, {0, 0, 319, 239}},
                    ClipCase{"wholly right of the display collapses onto the last column", {400, 10, 500, 20},
                             {319, 10, 319, 20}},
                    ClipCase{"wholly below the display collapses onto the last row", {10, 240, 20, 900},
                             {10, 239, 20, 239}},
                    ClipCase{"inverted stays inverted", {50, 50, 40, 60}, {50, 50, 40, 60}},
                    ClipCase{"0x8000 and above count as negative",
                             {static_cast<int16_t>(0x8000), static_cast<int16_t>(0xFFFF), static_cast<int16_t>(0x8001),
                              static_cast<int16_t>(0xC000)},
                             {0, 0, 0, 0}},
                    ClipCase{"the largest signed value clamps to the last pixel", {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF},
                             {319, 239, 319, 239}},
                    ClipCase{"the extent itself is one past the last pixel", {320, 240, 319, 239},
                             {319, 239, 319, 239}}),
    [](const testing::TestParamInfo<ClipCase>& param) { return "Case" + std::to_string(param.index); });

TEST(HmiSetForeground, StoresTheTranslatedColour)
{
    RecordingDisplay display;
    GrContext context;
    GrContextInit(&context, display.driver());
    hmi_SetForeground(&context, 0xFFFFFF);
    EXPECT_EQ(context.Foreground, RecordingDisplay::native(0xFFFFFF));
    // Guards the check before it: if the native form equalled 0xFFFFFF, a setter that skipped the
    // translation would pass.
    EXPECT_NE(context.Foreground, 0xFFFFFFu);
    // A count of one also shows that GrContextInit clears the colours without asking the driver to
    // translate.
    EXPECT_EQ(display.translateCount, 1);
    hmi_SetForeground(&context, 0x123456);
    EXPECT_EQ(context.Foreground, RecordingDisplay::native(0x123456));
    EXPECT_EQ(context.Background, 0u);
}

// The background is compared in the driver's native form, and the foreground must keep the 0 from
// initialisation.
TEST(ContextSetters, BackgroundAndFontAreStoredAsGiven)
{
    RecordingDisplay display;
    GrContext context;
    GrContextInit(&context, display.driver());
    GrContextBackgroundSet(&context, 0x0000FF);
    GrContextFontSet(&context, &g_sFontCm14);
    EXPECT_EQ(context.Background, RecordingDisplay::native(0x0000FF));
    EXPECT_EQ(context.Font, &g_sFontCm14);
    EXPECT_EQ(context.Foreground, 0u);
}

}  // namespace
