// Clipping shared by the line, rectangle and text operations.
#pragma once

#include <stdint.h>

// Clips the inclusive span lo..hi (ends in either order) to min..max, the
// clip's bounds on one axis. Returns false when nothing of the span is left,
// which includes every span against an inverted clip (min > max): the driver
// then never sees reversed ends.
[[gnu::always_inline]] inline bool gr_ClipSpan(int32_t& lo, int32_t& hi, int32_t min, int32_t max)
{
    if (lo > hi) {
        const int32_t t = lo;
        lo = hi;
        hi = t;
    }
    if (lo > max || hi < min) return false;
    if (hi > max) hi = max;
    if (lo < min) lo = min;
    return lo <= hi;
}
