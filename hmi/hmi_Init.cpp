// Binding of every service slot, and the display binding.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

constinit DisplayDriver g_sDisplayDriverROM = {};

PANEL_FLASH_SLOTS(SERVICE_NULL_SLOT)

void hmi_Display_Init(int32_t displayType)
{
    const auto* display = service_Entry<const uintptr_t*>(SVC_DISPLAY_TABLE);
    const uint32_t type = static_cast<uint32_t>(displayType);
    if (type <= 3) {
        service_Entry<tDisplayInitFn>(display, 8 * type)();
        g_sDisplayDriverROM = *service_Entry<const DisplayDriver*>(display, 8 * type + 4);
    }
    hmi_DrawImage = service_Entry<tImageDrawFn>(display, SVC_DISPLAY_IMAGE_DRAW);
}

void hmi_Init(int32_t displayType)
{
    hmi_Display_Init(displayType);
    hmi_Widget_Init();
    hmi_uart_Init();
    hmi_ondo_io_Init();
    // Each entry from the table as it stands when that entry is bound.
#define SERVICE_BIND_SLOT_AFRESH(name, offset, type) name = service_Entry<type>(offset);
    PANEL_FLASH_SLOTS(SERVICE_BIND_SLOT_AFRESH)
#undef SERVICE_BIND_SLOT_AFRESH
}

}  // extern "C"
