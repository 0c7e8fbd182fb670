// Module _frame1: the analog-input monitor. Seven labels show seven input
// registers of Modbus slave 1 on COM1, read once a second by Timer11.

#include "panel/fieldbus.h"
#include "panel/frames.h"
#include "panel/services.h"
#include "panel/ustdlib.h"

namespace {

constexpr uint32_t kLabelStyle = CANVAS_OUTLINE | CANVAS_FILL | CANVAS_TEXT | CANVAS_TEXT_OPAQUE;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int kLabels = 7;
// Room for every unsigned 16-bit value in decimal with its terminator.
constexpr uint32_t kTextSlot = 6;

constexpr CanvasWidget label(int16_t xMin, int16_t yMin, int16_t xMax, int16_t yMax, const char* text)
{
    return CanvasWidget{
        {sizeof(CanvasWidget), &g_sRoot, nullptr, nullptr, &g_sDisplayDriverROM, {xMin, yMin, xMax, yMax},
         CanvasMsgProc},
        kLabelStyle, kWhite, 0, 0, &g_sFontCm14, text, nullptr, nullptr,
    };
}

}  // namespace

extern "C" {

constinit CanvasWidget CanvasFrame1 = {
    {sizeof(CanvasWidget), &g_sRoot, nullptr, nullptr, &g_sDisplayDriverROM, {0, 0, 319, 239}, CanvasMsgProc},
    CANVAS_APP_DRAWN, 0, 0, 0, nullptr, nullptr, nullptr, OnFrame12Paint,
};
constinit CanvasWidget Year4 = label(22, 39, 84, 65, "Year4");
constinit CanvasWidget Month5 = label(93, 39, 155, 65, "Month5");
constinit CanvasWidget Day6 = label(164, 39, 226, 65, "Day6");
constinit CanvasWidget Week7 = label(235, 39, 297, 65, "Week7");
constinit CanvasWidget Hour8 = label(52, 103, 114, 129, "Hour8");
constinit CanvasWidget Minute9 = label(127, 103, 189, 129, "Minute9");
constinit CanvasWidget Second10 = label(202, 103, 264, 129, "Second10");
constinit TimerWidget Timer11 = {
    {sizeof(TimerWidget), &g_sRoot, nullptr, nullptr, &g_sDisplayDriverROM, {0, 0, 31, 31}, TimerMsgProc},
    TIMER_ENABLED, 1000, Timer11OnExecute,
};

constinit int32_t NetID = 1;
constinit int32_t addr = 0;
constinit int32_t ch_count = 7;
constinit uint16_t AI_value[7] = {};
constinit uint32_t h = 0;
constinit CanvasWidget* date_time[7] = {};

}  // extern "C"

// Module-private state, under its plain names in the image's symbol table
// (thisCanvas is a constant the compiler folds into its uses).
// Text slot i is bytes kTextSlot * i .. kTextSlot * i + 5, label i's own.
static constinit char date_time_str[kLabels * kTextSlot] __asm__("date_time_str") = {};
static constinit GrContext globalContext __asm__("globalContext") = {};
static constinit CanvasWidget* const thisCanvas __asm__("thisCanvas") = &CanvasFrame1;

// The frame's widgets in adding (and paint) order: background first.
static constinit Widget* const frameWidgets[] = {
    &CanvasFrame1.Base, &Year4.Base, &Month5.Base, &Day6.Base, &Week7.Base,
    &Hour8.Base, &Minute9.Base, &Second10.Base, &Timer11.Base,
};

static constinit CanvasWidget* const labels[kLabels] = {&Year4, &Month5, &Day6, &Week7, &Hour8, &Minute9, &Second10};

static void format_slot(char* slot, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uvsnprintf(slot, kTextSlot, format, args);
    va_end(args);
}

extern "C" {

void _frame1(void)
{
    var_table_init();
    FreeCurrentFrame();
    _CurrentFrame = 1;
    InitWidget1();
}

void InitWidget1(void)
{
    Frame12OnCreate();
    for (Widget* widget : frameWidgets) WidgetAdd(&g_sRoot, widget);
    GrContextInit(&globalContext, thisCanvas->Base.Display);
    GrContextClipRegionSet(&globalContext, &thisCanvas->Base.Position);
    WidgetMessageQueueAdd(&g_sRoot, MSG_PAINT, 0, 0, 0, 0);
    WidgetMessageQueueProcessEx(MSG_PAINT);
}

void FreeWidget1(void)
{
    for (Widget* widget : frameWidgets) WidgetRemove(widget);
    Frame12OnDestroy();
}

void Frame12OnCreate(void)
{
    h = uart_Open("COM1,19200,N,8,1");
    for (int i = 0; i < kLabels; ++i) date_time[i] = labels[i];
}

void Frame12OnDestroy(void) { uart_Close(h); }

void OnFrame12Paint(Widget*, GrContext* context)
{
    // The paint context is clipped to the screen, so this fills exactly it.
    hmi_SetForeground(context, kWhite);
    hmi_FillRect(context, 0, 0, 320, 240);
}

// PANEL_PLANTED_FAULT builds the image that shows the image fuzzing at
// work (panel_app_planted, never shipped): its loop runs to the register
// count read from data, one label past the table, into the word after
// date_time.
static int32_t labelsUpdated()
{
#ifdef PANEL_PLANTED_FAULT
    return ch_count + 1;
#else
    return kLabels;
#endif
}

void Timer11OnExecute(Widget*)
{
    if (mrm_ReadAIO(h, NetID, 4, addr, ch_count, AI_value) == 0) return;
    for (int i = 0; i < labelsUpdated(); ++i) {
        char* slot = &date_time_str[kTextSlot * static_cast<uint32_t>(i)];
        format_slot(slot, "%d", static_cast<int32_t>(AI_value[i]));
        date_time[i]->Text = slot;
        WidgetMessageQueueAdd(&date_time[i]->Base, MSG_PAINT, 0, 0, 0, 0);
    }
}

}  // extern "C"
