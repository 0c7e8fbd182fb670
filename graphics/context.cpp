// Module context: drawing context initialisation and clip setting.

#include "panel/graphics.h"

namespace {

int16_t clampCoordinate(int16_t v, uint16_t extent)
{
    // One unsigned test passes every coordinate already inside: a negative
    // one reads as too large.
    if (static_cast<uint32_t>(v) >= extent) return v < 0 ? int16_t{0} : static_cast<int16_t>(extent - 1);
    return v;
}

}  // namespace

extern "C" {

void GrContextInit(GrContext* context, const DisplayDriver* display)
{
    context->Size = 28;
    context->Display = display;
    context->Clip.XMin = 0;
    context->Clip.YMin = 0;
    context->Clip.XMax = static_cast<int16_t>(display->Width - 1);
    context->Clip.YMax = static_cast<int16_t>(display->Height - 1);
    context->Foreground = 0;
    context->Background = 0;
    context->Font = nullptr;
}

void GrContextClipRegionSet(GrContext* context, const Rectangle* rect)
{
    // Each coordinate on its own; the rectangle is neither ordered nor tested.
    const uint16_t width = context->Display->Width;
    const uint16_t height = context->Display->Height;
    context->Clip.XMin = clampCoordinate(rect->XMin, width);
    context->Clip.YMin = clampCoordinate(rect->YMin, height);
    context->Clip.XMax = clampCoordinate(rect->XMax, width);
    context->Clip.YMax = clampCoordinate(rect->YMax, height);
}

}  // extern "C"
