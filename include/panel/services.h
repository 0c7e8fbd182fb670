// Start-up and resident services: the service slots, their binding from the
// resident firmware's service table, the root widget and the display record.
#pragma once

#include "panel/graphics.h"
#include "panel/service_entries.h"
#include "panel/widget.h"

extern "C" {

// An entry whose signature belongs to the resident firmware: the image only
// binds it, for the application's use.
typedef void (*tServiceFn)(void);

// Widget-runtime slots.
typedef void (*tWidgetAddFn)(Widget* parent, Widget* widget);
typedef void (*tWidgetRemoveFn)(Widget* widget);
typedef uint32_t (*tWidgetSendFn)(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                  uint32_t stop);
// Returns 1 when queued or merged, 0 when refused (mutex taken or full).
typedef uint32_t (*tWidgetQueueAddFn)(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                      uint32_t postOrder, uint32_t stop);
typedef void (*tWidgetQueueProcessFn)(void);
typedef void (*tWidgetQueueProcessExFn)(uint32_t message);
typedef void (*tWidgetQueueClearFn)(void);
typedef uint32_t (*tWidgetPointerMessageFn)(uint32_t message, int32_t x, int32_t y);
typedef void (*tWidgetMutexInitFn)(uint8_t* mutex);
// Returns 0 when this call took the mutex, non-zero otherwise.
typedef uint32_t (*tWidgetMutexGetFn)(uint8_t* mutex);
typedef void (*tWidgetMutexPutFn)(uint8_t* mutex);
typedef void (*tRegisterNullWidgetMsgProcFn)(tWidgetMsgProc proc);
typedef void (*tTurnTouchBeepFn)(uint32_t on);

// Serial-port slots.
// Opens a port from "COMn,baud,parity,databits,stopbits"; returns a handle.
typedef uint32_t (*tUartOpenFn)(const char* settings);
typedef uint32_t (*tUartCloseFn)(uint32_t handle);
// Sends `requestLength` bytes and waits for `responseLength` reply bytes in
// `response`. Blocks for the whole exchange; returns non-zero once the reply
// is in the buffer, 0 on failure or timeout.
typedef uint32_t (*tUartBinSendCmdFn)(uint32_t handle, const uint8_t* request, uint32_t requestLength,
                                      uint8_t* response, uint32_t responseLength);

// User-flash slots.
typedef uint32_t (*tUserFlashEraseFn)(uint32_t offset, uint32_t length);
typedef uint32_t (*tUserFlashReadFn)(uint32_t offset, void* buffer, uint32_t length);
typedef uint32_t (*tUserFlashWriteFn)(uint32_t offset, const void* buffer, uint32_t length);

// Resident firmware entries that the image calls directly.
typedef void (*tPanelLedFn)(uint32_t device, uint32_t index, uint32_t state);
typedef void (*tBeepFn)(void);
typedef void (*tRegisterRootFn)(Widget* root);
typedef void (*tDisplayInitFn)(void);

// The slots, one global function-pointer variable per entry of the lists in
// panel/service_entries.h.
#define PANEL_DECLARE_SLOT(name, offset, type) extern type name;
PANEL_WIDGET_SLOTS(PANEL_DECLARE_SLOT)
PANEL_UART_SLOTS(PANEL_DECLARE_SLOT)
PANEL_ONDO_SLOTS(PANEL_DECLARE_SLOT)
PANEL_FLASH_SLOTS(PANEL_DECLARE_SLOT)
#undef PANEL_DECLARE_SLOT

// The root of every frame's widgets, registered with the resident firmware.
extern Widget g_sRoot;
// The system's one display driver record: zero until bound.
extern DisplayDriver g_sDisplayDriverROM;

void hmi_Init(int32_t displayType);
void hmi_Display_Init(int32_t displayType);
void hmi_Widget_Init(void);
void hmi_uart_Init(void);
void hmi_ondo_io_Init(void);
void hmi_ShowPanelLed(int32_t state);
void hmi_Beep(void);

}  // extern "C"
