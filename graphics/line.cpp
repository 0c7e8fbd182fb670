// Module line: clipped horizontal and vertical lines.

#include "clip.h"
#include "panel/graphics.h"

extern "C" {

void GrLineDrawH(const GrContext* context, int32_t x1, int32_t x2, int32_t y)
{
    const Rectangle& clip = context->Clip;
    // Outside the clip's rows (every row, when they are inverted) or its columns.
    if (y < clip.YMin || y > clip.YMax || !gr_ClipSpan(x1, x2, clip.XMin, clip.XMax)) return;
    const DisplayDriver* display = context->Display;
    display->DrawLineH(display->DriverData, x1, x2, y, context->Foreground);
}

void GrLineDrawV(const GrContext* context, int32_t x, int32_t y1, int32_t y2)
{
    const Rectangle& clip = context->Clip;
    // Outside the clip's columns (every column, when they are inverted) or its rows.
    if (x < clip.XMin || x > clip.XMax || !gr_ClipSpan(y1, y2, clip.YMin, clip.YMax)) return;
    const DisplayDriver* display = context->Display;
    display->DrawLineV(display->DriverData, x, y1, y2, context->Foreground);
}

}  // extern "C"
