// A drawing context over a recording display, built field by field so that
// image tests depend on nothing but GrImageDraw.
#pragma once

#include "panel/graphics.h"
#include "recording_display.h"

namespace test {

constexpr uint32_t kImageForeground = 0x11223344;
constexpr uint32_t kImageBackground = 0x55667788;
constexpr Rectangle kWholeDisplay{0, 0, 319, 239};

inline GrContext imageContext(const capture::RecordingDisplay& display, Rectangle clip = kWholeDisplay,
                              uint32_t foreground = kImageForeground, uint32_t background = kImageBackground)
{
    GrContext context{};
    context.Size = 28;
    context.Display = display.driver();
    context.Clip = clip;
    context.Foreground = foreground;
    context.Background = background;
    return context;
}

}  // namespace test
