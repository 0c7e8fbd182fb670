// Widget framework: the widget record, message codes, the message queue and
// the canvas and timer widget kinds.
#pragma once

#include <type_traits>

#include "panel/graphics.h"
#include "panel/types.h"

extern "C" {

struct Widget;

// Returns non-zero when the widget claims the message.
typedef uint32_t (*tWidgetMsgProc)(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);

// The base widget record, shared with the resident firmware's runtime: the
// fields stand in this order without gaps and a widget kind's own fields
// follow MsgProc directly.
struct Widget {
    uint32_t Size;  // size of the whole record, kind's fields included
    Widget* Parent;
    Widget* Next;
    Widget* Child;
    const DisplayDriver* Display;
    Rectangle Position;  // inclusive, display coordinates
    tWidgetMsgProc MsgProc;
};

enum : uint32_t {
    MSG_SCAN = 0,
    MSG_PAINT = 1,
    MSG_POINTER_DOWN = 2,
    MSG_POINTER_MOVE = 3,
    MSG_POINTER_UP = 4,
    MSG_TIMER = 0x1001,
};

// One entry of the widget message queue.
struct QueuedMessage {
    uint32_t Flags;  // MQ_POST_ORDER, MQ_STOP_ON_CLAIM
    struct Widget* Widget;  // null addresses the null widget
    uint32_t Message;
    uint32_t Param1;
    uint32_t Param2;
};

enum : uint32_t {
    MQ_POST_ORDER = 0x1,
    MQ_STOP_ON_CLAIM = 0x2,
};

enum { MQ_ENTRIES = 16 };

// Canvas: fill, outline, one line of text, an image and an application
// paint callback.
struct CanvasWidget;
typedef void (*tCanvasPaintFn)(Widget* widget, GrContext* context);

struct CanvasWidget {
    Widget Base;
    uint32_t Style;
    uint32_t FillColour;     // application colour
    uint32_t OutlineColour;  // application colour
    uint32_t TextColour;     // application colour
    const struct Font* Font;
    const char* Text;
    const uint8_t* Image;
    tCanvasPaintFn OnPaint;
};

enum : uint32_t {
    CANVAS_OUTLINE = 0x001,
    CANVAS_FILL = 0x002,
    CANVAS_TEXT = 0x004,
    CANVAS_IMAGE = 0x008,
    CANVAS_APP_DRAWN = 0x010,
    CANVAS_TEXT_OPAQUE = 0x020,
    CANVAS_TEXT_LEFT = 0x040,
    CANVAS_TEXT_RIGHT = 0x080,
    CANVAS_TEXT_TOP = 0x100,
    CANVAS_TEXT_BOTTOM = 0x200,
};

// Timer: turns MSG_TIMER into a call of OnExecute.
typedef void (*tTimerExecuteFn)(Widget* widget);

struct TimerWidget {
    Widget Base;
    uint32_t Flags;     // TIMER_ENABLED
    uint32_t Interval;  // milliseconds; not read at run time
    tTimerExecuteFn OnExecute;
};

enum : uint32_t { TIMER_ENABLED = 0x1 };

uint32_t WidgetDefaultMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);
uint32_t CanvasMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);
uint32_t TimerMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);

// The image's own widget runtime: the initial values of the widget slots.
void RAM_WidgetAdd(Widget* parent, Widget* widget);
void RAM_WidgetRemove(Widget* widget);
uint32_t RAM_WidgetMessageSendPreOrder(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                       uint32_t stop);
uint32_t RAM_WidgetMessageSendPostOrder(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                        uint32_t stop);
uint32_t RAM_WidgetMessageQueueAdd(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                   uint32_t postOrder, uint32_t stop);
void RAM_WidgetMessageQueueProcess(void);
void RAM_WidgetMessageQueueProcessEx(uint32_t message);
void RAM_WidgetMessageQueueClear(void);
uint32_t RAM_WidgetPointerMessage(uint32_t message, int32_t x, int32_t y);
void RAM_WidgetMutexInit(uint8_t* mutex);
uint32_t RAM_WidgetMutexGet(uint8_t* mutex);
void RAM_WidgetMutexPut(uint8_t* mutex);
void RAM_RegisterNullWidgetMsgProc(tWidgetMsgProc proc);
void RAM_hmi_TurnTouchBeep(uint32_t on);

// State of the image's widget runtime.
extern tWidgetMsgProc pfnNullWidgetMsgProc;
extern Widget* g_pPointerWidget;
extern uint32_t g_bTouchBeep;
extern QueuedMessage g_pMQ[MQ_ENTRIES];
extern uint32_t g_ulMQRead;
extern uint32_t g_ulMQWrite;
extern uint8_t g_ucMQMutex;

}  // extern "C"

static_assert(std::is_standard_layout_v<Widget> && std::is_standard_layout_v<CanvasWidget> &&
              std::is_standard_layout_v<TimerWidget> && std::is_standard_layout_v<QueuedMessage>);
static_assert(offsetof(CanvasWidget, Base) == 0 && offsetof(TimerWidget, Base) == 0,
              "a widget kind starts with the base record");
PANEL_ASSERT_TARGET_SIZE(Widget, 32);
PANEL_ASSERT_TARGET_OFFSET(Widget, Position, 20);
PANEL_ASSERT_TARGET_OFFSET(Widget, MsgProc, 28);
PANEL_ASSERT_TARGET_SIZE(CanvasWidget, 64);
PANEL_ASSERT_TARGET_OFFSET(CanvasWidget, Style, 32);
PANEL_ASSERT_TARGET_OFFSET(CanvasWidget, OnPaint, 60);
PANEL_ASSERT_TARGET_SIZE(TimerWidget, 44);
PANEL_ASSERT_TARGET_OFFSET(TimerWidget, OnExecute, 40);
PANEL_ASSERT_TARGET_SIZE(QueuedMessage, 20);
