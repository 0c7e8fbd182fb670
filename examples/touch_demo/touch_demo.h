// The touch demo: one frame with pen buttons, a sketch area that draws the
// path of the finger and a label with the last pressed point.
#pragma once

#include "panel/frames.h"
#include "panel/widget.h"

extern "C" {

// Frame 1's widgets, in adding (and paint) order.
extern CanvasWidget CanvasFrame1;
extern CanvasWidget Title2;
extern CanvasWidget Point3;
extern CanvasWidget Sketch4;
extern CanvasWidget PenRed5;
extern CanvasWidget PenGreen6;
extern CanvasWidget PenBlue7;
extern CanvasWidget Clear8;
extern CanvasWidget Touch9;

// The touch screen's calibration set, which the frame hands to the sampler.
extern const int32_t touch_calibration[7];
// The last press that a widget of the frame claimed, in screen pixels, and
// how many presses there were.
extern int32_t last_press[2];
extern uint32_t press_count;
// The colour the sketch draws in; the pressed pen button's colour.
extern uint32_t pen_colour;

void Frame10OnCreate(void);
void Frame10OnDestroy(void);
void OnFrame10Paint(Widget* widget, GrContext* context);
// A button changes colour and beeps while pressed; a pen button sets the
// sketch's colour, the clear button clears the sketch when released.
uint32_t ButtonMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);
// Draws the path of the pointer from press to release.
uint32_t SketchMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);
// Claims every press that no other widget claims, so that each one is shown.
uint32_t TouchMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);

extern const uint8_t g_pucPenImage[];
extern const uint8_t g_pucClearImage[];

}  // extern "C"
