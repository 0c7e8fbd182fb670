// Module rectangle: rectangle outlines and fills.

#include "clip.h"
#include "panel/graphics.h"

extern "C" {

void GrRectDraw(const GrContext* context, const Rectangle* rect)
{
    // Clockwise from the top; stop once the next edge would only repeat
    // pixels already drawn, so every outline pixel is drawn once.
    const int32_t xMin = rect->XMin, yMin = rect->YMin, xMax = rect->XMax, yMax = rect->YMax;
    GrLineDrawH(context, xMin, xMax, yMin);
    if (yMin == yMax) return;
    GrLineDrawV(context, xMax, yMin + 1, yMax);
    if (xMin == xMax) return;
    GrLineDrawH(context, xMax - 1, xMin, yMax);
    if (yMin + 1 == yMax) return;
    GrLineDrawV(context, xMin, yMax - 1, yMin + 1);
}

void GrRectFill(const GrContext* context, const Rectangle* rect)
{
    const Rectangle& clip = context->Clip;
    int32_t xMin = rect->XMin, xMax = rect->XMax, yMin = rect->YMin, yMax = rect->YMax;
    if (!gr_ClipSpan(xMin, xMax, clip.XMin, clip.XMax) || !gr_ClipSpan(yMin, yMax, clip.YMin, clip.YMax)) return;
    // Clipped ends lie inside the clip, so they fit the 16-bit fields.
    const Rectangle clipped = {static_cast<int16_t>(xMin), static_cast<int16_t>(yMin), static_cast<int16_t>(xMax),
                               static_cast<int16_t>(yMax)};
    const DisplayDriver* display = context->Display;
    display->FillRect(display->DriverData, &clipped, context->Foreground);
}

}  // extern "C"
