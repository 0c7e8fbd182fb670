// The widget-runtime slots and the root widget.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

constinit Widget g_sRoot = {
    sizeof(Widget), nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}, WidgetDefaultMsgProc,
};

// Until bound, each slot reaches the image's own implementation.
#define PANEL_DEFINE_SLOT(name, offset, type) constinit type name = RAM_##name;
PANEL_WIDGET_SLOTS(PANEL_DEFINE_SLOT)
#undef PANEL_DEFINE_SLOT

void hmi_Widget_Init(void)
{
    const uintptr_t* table = port_ServiceTable();
    service_Entry<tRegisterRootFn>(table, SVC_REGISTER_ROOT)(&g_sRoot);
    PANEL_WIDGET_SLOTS(SERVICE_BIND_SLOT)
}

}  // extern "C"
