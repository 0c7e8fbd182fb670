// Entry module: main and the system tick handler. Delivered also as a
// relocatable object of its own and linked into the image unchanged.

#include "panel/frames.h"
#include "panel/services.h"
#include "panel/startup.h"
#include "port.h"

// The object carries these three serial slots as COMMON symbols; the link
// merges them with the image's one definition of each.
PORT_COMMON_SLOT(uart_SetTimeOut);
PORT_COMMON_SLOT(uart_SetTerminator);
PORT_COMMON_SLOT(uart_EnableCheckSum);

int main(void)
{
    hmi_Init(1);
    hmi_ShowPanelLed(1);
    _frame0();
    return 0;
}

extern "C" void SysTickIntHandler(void) { hmi_TimerTrigger(); }
