// The drawing fuzz targets' contexts and checks: a random clip inside the
// display (inverted ones too, which draw nothing), and every driver call
// kept inside the clip and within the driver's contract.
#pragma once

#include <algorithm>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "recording_display.h"

namespace fuzz {

constexpr uint32_t kForeground = 0x11223344;
constexpr uint32_t kBackground = 0x55667788;

// A display smaller than the panel's, so that each input costs less to check.
constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 64;

inline GrContext randomContext(const capture::RecordingDisplay& display, FuzzInput& in)
{
    GrContext context{};
    context.Size = 28;
    context.Display = display.driver();
    const auto x = [&] { return static_cast<int16_t>(in.range(0, kWidth - 1)); };
    const auto y = [&] { return static_cast<int16_t>(in.range(0, kHeight - 1)); };
    const int16_t x1 = x(), x2 = x(), y1 = y(), y2 = y();
    // Mostly ordered clips; one in eight keeps the order drawn.
    if ((in.byte() & 7) != 0) {
        context.Clip = {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
    } else {
        context.Clip = {x1, y1, x2, y2};
    }
    context.Foreground = kForeground;
    context.Background = kBackground;
    return context;
}

inline bool inClip(const Rectangle& clip, int32_t x, int32_t y)
{
    return x >= clip.XMin && x <= clip.XMax && y >= clip.YMin && y <= clip.YMax;
}

// No contract violation, and every pixel that any call sets lies inside the clip.
inline void checkCallsInsideClip(const capture::RecordingDisplay& display, const Rectangle& clip)
{
    FUZZ_CHECK(display.violations.empty());
    using capture::DriverCall;
    for (const DriverCall& c : display.calls) {
        switch (c.kind) {
        case DriverCall::Pixel: FUZZ_CHECK(inClip(clip, c.a, c.b)); break;
        case DriverCall::PixelRow: FUZZ_CHECK(inClip(clip, c.a, c.b) && inClip(clip, c.a + c.d - 1, c.b)); break;
        case DriverCall::LineH: FUZZ_CHECK(inClip(clip, c.a, c.c) && inClip(clip, c.b, c.c)); break;
        case DriverCall::LineV: FUZZ_CHECK(inClip(clip, c.a, c.b) && inClip(clip, c.a, c.c)); break;
        case DriverCall::Fill: FUZZ_CHECK(inClip(clip, c.a, c.b) && inClip(clip, c.c, c.d)); break;
        case DriverCall::Flush: break;
        }
    }
}

}  // namespace fuzz
