// Module _frame0 of the touch demo: the frame manager. Registers the scan
// handler, enters the first frame, flushes the display and turns the system
// tick into the periodic scan message (the demo has no timer widget).

#include "panel/frames.h"
#include "panel/services.h"

extern "C" {

constinit uint32_t g_TimerTicksCount = 0;
constinit int32_t _CurrentFrame = 0;

static constexpr uint32_t kScanPeriod = 10;

void hmi_TimerTrigger(void)
{
    const uint32_t count = ++g_TimerTicksCount;
    if (table_init_flag != 0 && count % kScanPeriod == 0) WidgetMessageQueueAdd(nullptr, MSG_SCAN, 0, 0, 0, 0);
}

uint32_t default_timer_proc(Widget*, uint32_t, uint32_t, uint32_t)
{
    ladder_main(1);
    default_output(1);
    default_input(1);
    return 1;
}

void hmi_GotoFrame(int32_t frame)
{
    WidgetMessageQueueProcessEx(MSG_PAINT);
    switch (frame) {
    case 1:
        _frame1();
        break;
    default:
        break;
    }
}

void FreeCurrentFrame(void)
{
    switch (_CurrentFrame) {
    case 1:
        FreeWidget1();
        break;
    default:
        break;
    }
}

void _frame0(void)
{
    RegisterNullWidgetMsgProc(default_timer_proc);
    GrContext context;
    GrContextInit(&context, &g_sDisplayDriverROM);
    hmi_GotoFrame(1);
    context.Display->Flush(context.Display->DriverData);
}

}  // extern "C"
