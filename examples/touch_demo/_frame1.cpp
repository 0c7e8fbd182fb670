// Module _frame1 of the touch demo: four buttons drawn from images (three
// pens and a clear button) that change colour and beep while pressed, a
// sketch area that draws the path of the finger in the pen's colour, and a
// label with the last pressed point as "x,y".

#include "panel/drivers.h"
#include "panel/services.h"
#include "panel/ustdlib.h"
#include "touch_demo.h"

namespace {

// Entering the frame frees the previous one, connects the touch sampler to the widgets and adds
// the static widget table to the root. Pointer messages then reach the message procedures below,
// where returning 1 to a press claims it and returning 0 declines it. Each claimed press updates
// the shared press record and the point label. Buttons and label are redrawn through queued paint
// messages, while the sketch draws its lines straight to the display and stores no path, so
// repainting the sketch erases it.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kBackground = 0xC8D0D8;
constexpr uint32_t kButtonFill = 0xFFFFFF;
constexpr uint32_t kPressedFill = 0x505860;
constexpr uint32_t kLabelStyle = CANVAS_OUTLINE | CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_OPAQUE;
constexpr uint32_t kButtonStyle = CANVAS_OUTLINE | CANVAS_FILL | CANVAS_IMAGE;
constexpr uint32_t kPointText = 12;  // "-32768,-32768" does not occur: points lie on the screen

constexpr Widget base(int16_t xMin, int16_t yMin, int16_t xMax, int16_t yMax, tWidgetMsgProc proc)
{
    return Widget{sizeof(CanvasWidget), &g_sRoot, nullptr, nullptr, &g_sDisplayDriverROM, {xMin, yMin, xMax, yMax},
                  proc};
}

constexpr CanvasWidget label(int16_t xMin, int16_t yMin, int16_t xMax, int16_t yMax, const char* text)
{
    return CanvasWidget{base(xMin, yMin, xMax, yMax, CanvasMsgProc), kLabelStyle, kWhite, kBlack, kBlack,
                        &g_sFontCm14, text, nullptr, nullptr};
}

constexpr CanvasWidget button(int16_t yMin, uint32_t colour, const uint8_t* image)
{
    // Corners are inclusive, so yMin 40 ends at 83 and the button is 44 pixels high. The colour
    // lands in TextColour, where ButtonMsgProc picks it up as the pen colour.
    return CanvasWidget{base(262, yMin, 309, int16_t(yMin + 43), ButtonMsgProc), kButtonStyle, kButtonFill, kBlack,
                        colour, nullptr, nullptr, image, nullptr};
}

}  // namespace

extern "C" {

constinit CanvasWidget CanvasFrame1 = {
    base(0, 0, 319, 239, CanvasMsgProc), CANVAS_APP_DRAWN, 0, 0, 0, nullptr, nullptr, nullptr, OnFrame10Paint,
};
constinit CanvasWidget Title2 = label(140, 8, 309, 33, "Touch demo");
constinit CanvasWidget Point3 = label(10, 8, 129, 33, "-");
constinit CanvasWidget Sketch4 = {
    base(10, 40, 249, 229, SketchMsgProc), CANVAS_OUTLINE | CANVAS_FILL, kWhite, kBlack, 0,
    nullptr, nullptr, nullptr, nullptr,
};
constinit CanvasWidget PenRed5 = button(40, 0xE00000, g_pucPenImage);
constinit CanvasWidget PenGreen6 = button(89, 0x00A000, g_pucPenImage);
constinit CanvasWidget PenBlue7 = button(138, 0x0000E0, g_pucPenImage);
constinit CanvasWidget Clear8 = button(187, kBlack, g_pucClearImage);
// Paints nothing; added last, so that it is offered a press after the others.
constinit CanvasWidget Touch9 = {
    base(0, 0, 319, 239, TouchMsgProc), 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
};

// x = (3·X − 480) ÷ 7 and y = (2000 − 2·Y) ÷ 7: the screen from raw
// readings 160..904 across and 163..1000 upwards.
constinit const int32_t touch_calibration[7] = {3, 0, -480, 0, -2, 2000, 7};
constinit int32_t last_press[2] = {-1, -1};
constinit uint32_t press_count = 0;
// Equal to PenRed5's colour, so the sketch has a pen before any button is pressed.
constinit uint32_t pen_colour = 0xE00000;

}  // extern "C"

// Module-private state, under its plain names in the image's symbol table.
static constinit char point_str[kPointText] __asm__("point_str") = {};
static constinit int32_t sketch_last[2] __asm__("sketch_last") = {};

// The background comes first because its paint fills the whole screen and would cover anything
// painted earlier. Adding and removing both walk this table, so a new widget needs an entry here.
static constinit Widget* const frameWidgets[] = {
    &CanvasFrame1.Base, &Title2.Base,    &Point3.Base, &Sketch4.Base, &PenRed5.Base,
    &PenGreen6.Base,    &PenBlue7.Base, &Clear8.Base, &Touch9.Base,
};

namespace {

// Restores the sign of a coordinate carried as unsigned: 0xFFFFFFFF becomes -1.
int32_t coordinate(uint32_t param) { return static_cast<int32_t>(param); }

// All four edges belong to the widget: the sketch accepts x from 10 to 249, not 250.
bool inside(const Widget* widget, int32_t x, int32_t y)
{
    const Rectangle& r = widget->Position;
    return x >= r.XMin && x <= r.XMax && y >= r.YMin && y <= r.YMax;
}

void repaint(Widget* widget) { WidgetMessageQueueAdd(widget, MSG_PAINT, 0, 0, 0, 0); }

// Variadic only to obtain the va_list that uvsnprintf takes; the format needs exactly two signed
// 32-bit values after the buffer.
void format_point(char* text, ...)
{
    va_list args;
    va_start(args, text);
    uvsnprintf(text, kPointText, "%d,%d", args);
    va_end(args);
}

void note_press(int32_t x, int32_t y)
{
    last_press[0] = x;
    last_press[1] = y;
    ++press_count;
    format_point(point_str, x, y);
    // The label keeps a pointer to this static buffer, so the text must outlive the call; the next
    // press overwrites it in place.
    Point3.Text = point_str;
    repaint(&Point3.Base);
}

// The sketch's drawing context: its area inside the outline.
GrContext sketchContext()
{
    GrContext context;
    GrContextInit(&context, Sketch4.Base.Display);
    const Rectangle& p = Sketch4.Base.Position;
    // Leaves the one-pixel outline untouched: 10..249 by 40..229 shrinks to 11..248 by 41..228.
    // The clip also cuts off strokes that run outside the sketch.
    const Rectangle inner = {int16_t(p.XMin + 1), int16_t(p.YMin + 1), int16_t(p.XMax - 1), int16_t(p.YMax - 1)};
    GrContextClipRegionSet(&context, &inner);
    GrContextForegroundSet(&context, pen_colour);
    return context;
}

// A line two pixels wide from the last point of the path to (x, y).
void sketch_to(int32_t x, int32_t y)
{
    const GrContext context = sketchContext();
    int32_t cx = sketch_last[0];
    int32_t cy = sketch_last[1];
    const int32_t dx = x > cx ? x - cx : cx - x;
    // Kept zero or negative, so that one error term can balance both axes. From (0,0) to (3,1), dx
    // is 3, dy is -1 and error starts at 2; the dots fall at (0,0), (1,0), (2,1) and (3,1).
    const int32_t dy = y > cy ? cy - y : y - cy;
    const int32_t sx = cx < x ? 1 : -1;
    const int32_t sy = cy < y ? 1 : -1;
    int32_t error = dx + dy;
    for (;;) {
        const Rectangle dot = {int16_t(cx), int16_t(cy), int16_t(cx + 1), int16_t(cy + 1)};
        GrRectFill(&context, &dot);
        // Tested after drawing, so a path of zero length still leaves one dot.
        if (cx == x && cy == y) break;
        const int32_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            cx += sx;
        }
        // Uses the value from before the x step, so one pass can move both axes and make a
        // diagonal step.
        if (twice <= dx) {
            error += dx;
            cy += sy;
        }
    }
    sketch_last[0] = x;
    sketch_last[1] = y;
}

// Runs inside the touch converter's interrupt handler, which calls it for each reported point.
void touch_pointer_message(uint32_t message, int32_t x, int32_t y) { WidgetPointerMessage(message, x, y); }

}  // namespace

extern "C" {

void _frame1(void)
{
    var_table_init();
    // Must precede the assignment below, since it frees the frame that _CurrentFrame still names;
    // on first entry that is 0 and nothing is freed.
    FreeCurrentFrame();
    _CurrentFrame = 1;
    InitWidget1();
}

void InitWidget1(void)
{
    Frame10OnCreate();
    for (Widget* widget : frameWidgets) WidgetAdd(&g_sRoot, widget);
    WidgetMessageQueueAdd(&g_sRoot, MSG_PAINT, 0, 0, 0, 0);
    // Handles the queued paint now, so the frame is drawn before _frame0 flushes the display.
    WidgetMessageQueueProcessEx(MSG_PAINT);
}

void FreeWidget1(void)
{
    for (Widget* widget : frameWidgets) WidgetRemove(widget);
    Frame10OnDestroy();
}

void Frame10OnCreate(void)
{
    // The sampler drops pressed pairs while this pointer is null, so no press is reported without
    // a calibration.
    g_plParmSet = touch_calibration;
    TouchScreenCallbackSet(touch_pointer_message);
}

// The sampler tests for a null handler before each report, so this ends the pointer messages while
// sampling goes on.
void Frame10OnDestroy(void) { TouchScreenCallbackSet(nullptr); }

void OnFrame10Paint(Widget*, GrContext* context)
{
    hmi_SetForeground(context, kBackground);
    hmi_FillRect(context, 0, 0, 320, 240);
}

uint32_t ButtonMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
{
    // Relies on Base being the first member, so this procedure may serve only canvas widgets.
    auto* button = reinterpret_cast<CanvasWidget*>(widget);
    const int32_t x = coordinate(param1);
    const int32_t y = coordinate(param2);
    switch (message) {
    case MSG_POINTER_DOWN:
        if (!inside(widget, x, y)) return 0;
        note_press(x, y);
        button->FillColour = kPressedFill;
        repaint(widget);
        hmi_Beep();
        // The clear button's own colour must not become the pen colour.
        if (button != &Clear8) pen_colour = button->TextColour;
        return 1;
    case MSG_POINTER_MOVE:
        return 1;
    // There is no position test here, so the button returns to its normal fill, and Clear8 still
    // clears, even if the finger slid off before release.
    case MSG_POINTER_UP:
        button->FillColour = kButtonFill;
        repaint(widget);
        if (button == &Clear8) repaint(&Sketch4.Base);
        return 1;
    default:
        return CanvasMsgProc(widget, message, param1, param2);
    }
}

uint32_t SketchMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
{
    const int32_t x = coordinate(param1);
    const int32_t y = coordinate(param2);
    switch (message) {
    case MSG_POINTER_DOWN:
        if (!inside(widget, x, y)) return 0;
        note_press(x, y);
        // Starting the path at the press keeps it from being joined to the end of the previous
        // stroke; sketch_to then draws a single dot.
        sketch_last[0] = x;
        sketch_last[1] = y;
        sketch_to(x, y);
        return 1;
    case MSG_POINTER_MOVE:
    case MSG_POINTER_UP:
        // Points outside the sketch are accepted too, so a stroke that leaves and returns stays
        // continuous while the clip hides the outer part.
        sketch_to(x, y);
        return 1;
    default:
        return CanvasMsgProc(widget, message, param1, param2);
    }
}

uint32_t TouchMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
{
    switch (message) {
    case MSG_POINTER_DOWN:
        // Takes the press without a position test, so a touch on the background or a label also
        // updates the point shown.
        note_press(coordinate(param1), coordinate(param2));
        return 1;
    case MSG_POINTER_MOVE:
    case MSG_POINTER_UP:
        return 1;
    default:
        return CanvasMsgProc(widget, message, param1, param2);
    }
}

}  // extern "C"
