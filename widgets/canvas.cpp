// Module canvas: CanvasMsgProc, the message procedure of the canvas widget,
// which paints fill, outline, image, text and the application's drawing.

#include "panel/widget.h"

namespace {

// Centre of an inclusive range, the halving truncated towards zero.
int32_t centre(int32_t min, int32_t max) { return min + (max - min + 1) / 2; }

int16_t add16(int16_t v, int32_t delta) { return static_cast<int16_t>(v + delta); }

int32_t imageExtent(const uint8_t* field) { return field[0] | field[1] << 8; }

void paint(CanvasWidget* canvas)
{
    const Rectangle& position = canvas->Base.Position;
    const uint32_t style = canvas->Style;
    // Held apart from the context, whose address goes out to every call:
    // each colour is translated without reading it back.
    const DisplayDriver* const display = canvas->Base.Display;
    GrContext context;
    GrContextInit(&context, display);
    GrContextClipRegionSet(&context, &position);

    if (style & CANVAS_FILL) {
        context.Foreground = GrTranslateColour(display, canvas->FillColour);
        GrRectFill(&context, &position);
    }
    if (style & CANVAS_OUTLINE) {
        context.Foreground = GrTranslateColour(display, canvas->OutlineColour);
        GrRectDraw(&context, &position);
    }
    if (style & (CANVAS_TEXT | CANVAS_IMAGE)) {
        // Centred on the whole position, even where the display cuts it.
        const int32_t cx = centre(position.XMin, position.XMax);
        const int32_t cy = centre(position.YMin, position.YMax);
        if (style & CANVAS_OUTLINE) {
            // Keeps text and image off the outline; neither ordered nor tested.
            Rectangle& clip = context.Clip;
            clip = {add16(clip.XMin, 1), add16(clip.YMin, 1), add16(clip.XMax, -1), add16(clip.YMax, -1)};
        }
        if (style & CANVAS_IMAGE) {
            context.Foreground = GrTranslateColour(display, canvas->TextColour);
            context.Background = GrTranslateColour(display, canvas->FillColour);
            const uint8_t* image = canvas->Image;
            GrImageDraw(&context, image, cx - (imageExtent(image + 1) >> 1), cy - (imageExtent(image + 3) >> 1));
        }
        if (style & CANVAS_TEXT) {
            GrContextFontSet(&context, canvas->Font);
            context.Foreground = GrTranslateColour(display, canvas->TextColour);
            context.Background = GrTranslateColour(display, canvas->FillColour);
            const int32_t width = GrStringWidthGet(&context, canvas->Text, -1);
            const int32_t height = canvas->Font->Height;
            const Rectangle& clip = context.Clip;
            // Right and bottom subtract the whole extent: the text ends one
            // pixel short of the edge. A width is never negative: halved by a
            // shift.
            const int32_t x = (style & CANVAS_TEXT_LEFT)    ? clip.XMin
                              : (style & CANVAS_TEXT_RIGHT) ? clip.XMax - width
                                                            : cx - (width >> 1);
            const int32_t y = (style & CANVAS_TEXT_TOP)      ? clip.YMin
                              : (style & CANVAS_TEXT_BOTTOM) ? clip.YMax - height
                                                             : cy - height / 2;
            GrStringDraw(&context, canvas->Text, -1, x, y, style & CANVAS_TEXT_OPAQUE);
        }
    }
    if (style & CANVAS_APP_DRAWN) canvas->OnPaint(&canvas->Base, &context);
}

}  // namespace

extern "C" uint32_t CanvasMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
{
    if (message != MSG_PAINT) return WidgetDefaultMsgProc(widget, message, param1, param2);
    // A canvas record starts with its Widget, so the two addresses are one.
    paint(reinterpret_cast<CanvasWidget*>(widget));
    return 1;
}
