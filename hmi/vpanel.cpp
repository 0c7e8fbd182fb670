// Panel LED service.

#include "panel/services.h"
#include "service_table.h"

// Hands the state to a service-table entry looked up on each call.
extern "C" void hmi_ShowPanelLed(int32_t state)
{
    // The cast wraps a negative state: -1 is passed as 0xFFFFFFFF.
    service_Entry<tPanelLedFn>(SVC_PANEL_LED)(0x10000, 0, static_cast<uint32_t>(state));
}
