// The serial-port slots.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

PANEL_UART_SLOTS(SERVICE_NULL_SLOT)

void hmi_uart_Init(void)
{
    const uintptr_t* table = port_ServiceTable();
    PANEL_UART_SLOTS(SERVICE_BIND_SLOT)
}

}  // extern "C"
