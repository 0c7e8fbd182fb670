// Module _frame0: the frame manager. Registers the scan handler, enters the
// first frame, flushes the display, switches frames and turns the system
// tick into the periodic scan and timer messages.

#include "panel/frames.h"
#include "panel/services.h"

extern "C" {

constinit uint32_t g_TimerTicksCount = 0;
constinit int32_t _CurrentFrame = 0;

// Tick periods: a scan every 10 ticks; Timer11's 1000 ms at 10 ms a tick.
static constexpr uint32_t kScanPeriod = 10;
static constexpr uint32_t kTimer11Period = 1000 / 10;
static_assert(kTimer11Period % kScanPeriod == 0, "the scan test reads the timer's phase");

void hmi_TimerTrigger(void)
{
    const uint32_t count = ++g_TimerTicksCount;
    // One division serves both tests: count % 10 is the last digit of
    // count % 100. The two never hold on one tick (a timer count ends in 9).
    // A refused add loses that period's message; the next period tries again.
    const uint32_t phase = count % kTimer11Period;
    Widget* target;
    uint32_t message;
    if (phase == kTimer11Period - 1 && _CurrentFrame == 1) {
        target = &Timer11.Base;
        message = MSG_TIMER;
    } else if (phase % kScanPeriod == 0 && table_init_flag != 0) {
        target = nullptr;
        message = MSG_SCAN;
    } else {
        return;
    }
    WidgetMessageQueueAdd(target, message, 0, 0, 0, 0);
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
