// Module timer: the timer widget, which turns MSG_TIMER into a call of its
// OnExecute callback and draws nothing.

#include "panel/widget.h"

extern "C" uint32_t TimerMsgProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
{
    auto* const timer = reinterpret_cast<TimerWidget*>(widget);
    switch (message) {
    case MSG_PAINT:
        return 1;
    case MSG_TIMER:
        if ((timer->Flags & TIMER_ENABLED) != 0 && timer->OnExecute != nullptr) timer->OnExecute(widget);
        return 1;
    default:
        return WidgetDefaultMsgProc(widget, message, param1, param2);
    }
}
