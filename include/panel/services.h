// Start-up and resident services: the service slots, their binding from the
// resident firmware's service table, the root widget and the display record.
#pragma once

#include "panel/graphics.h"
#include "panel/widget.h"

extern "C" {

// Byte offsets of the resident firmware's service table.
enum : uint32_t {
    SVC_PANEL_LED = 0x0C,
    SVC_DISPLAY_TABLE = 0x10,
    SVC_REGISTER_ROOT = 0x14,
    SVC_WIDGET_FIRST = 0x1C,  // 14 widget-runtime entries, 0x1C..0x50
    SVC_BEEP = 0x84,
    SVC_UART_FIRST = 0x88,    // 15 serial entries, 0x88..0xC0
    SVC_ONDO_FIRST = 0xC4,    // 23 remote-I/O entries, 0xC4..0x11C
    SVC_FLASH_ERASE = 0x128,
    SVC_FLASH_READ = 0x12C,
    SVC_FLASH_WRITE = 0x130,
    SVC_UART_RX_COUNT = 0x134,
};

// Byte offsets in the display sub-table: init entry of type t at 8 t, its
// DisplayDriver record's address at 8 t + 4, the image-draw entry at 0x20.
enum : uint32_t { SVC_DISPLAY_IMAGE_DRAW = 0x20 };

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

extern tWidgetAddFn WidgetAdd;
extern tWidgetRemoveFn WidgetRemove;
extern tWidgetSendFn WidgetMessageSendPreOrder;
extern tWidgetSendFn WidgetMessageSendPostOrder;
extern tWidgetQueueAddFn WidgetMessageQueueAdd;
extern tWidgetQueueProcessFn WidgetMessageQueueProcess;
extern tWidgetQueueClearFn WidgetMessageQueueClear;
extern tWidgetPointerMessageFn WidgetPointerMessage;
extern tWidgetMutexInitFn WidgetMutexInit;
extern tWidgetMutexGetFn WidgetMutexGet;
extern tWidgetMutexPutFn WidgetMutexPut;
extern tRegisterNullWidgetMsgProcFn RegisterNullWidgetMsgProc;
extern tTurnTouchBeepFn hmi_TurnTouchBeep;
extern tWidgetQueueProcessExFn WidgetMessageQueueProcessEx;

// Serial-port slots.
// Opens a port from "COMn,baud,parity,databits,stopbits"; returns a handle.
typedef uint32_t (*tUartOpenFn)(const char* settings);
typedef uint32_t (*tUartCloseFn)(uint32_t handle);
// Sends `requestLength` bytes and waits for `responseLength` reply bytes in
// `response`. Blocks for the whole exchange; returns non-zero once the reply
// is in the buffer, 0 on failure or timeout.
typedef uint32_t (*tUartBinSendCmdFn)(uint32_t handle, const uint8_t* request, uint32_t requestLength,
                                      uint8_t* response, uint32_t responseLength);

extern tUartOpenFn uart_Open;
extern tUartCloseFn uart_Close;
extern tServiceFn uart_Send;
extern tServiceFn uart_Recv;
extern tServiceFn uart_SendCmd;
extern tServiceFn uart_SetTimeOut;
extern tServiceFn uart_SetTerminator;
extern tServiceFn uart_EnableCheckSum;
extern tServiceFn uart_Write;
extern tServiceFn uart_Read;
extern tServiceFn uart_BinRead;
extern tServiceFn uart_BinWrite;
extern tServiceFn uart_BinSend;
extern tServiceFn uart_BinRecv;
extern tUartBinSendCmdFn uart_BinSendCmd;
extern tServiceFn uart_GetRxDataCount;

// Remote-I/O module slots.
extern tServiceFn ondo_WriteDO;
extern tServiceFn ondo_WriteDOBit;
extern tServiceFn ondo_ReadDO;
extern tServiceFn ondo_ReadDI;
extern tServiceFn ondo_ReadDIO;
extern tServiceFn ondo_ReadDILatch;
extern tServiceFn ondo_ClearDILatch;
extern tServiceFn ondo_ClearDIOLatch;
extern tServiceFn ondo_ReadDIOLatch;
extern tServiceFn ondo_ReadDICNT;
extern tServiceFn ondo_ClearDICNT;
extern tServiceFn ondo_WriteAO;
extern tServiceFn ondo_ReadAO;
extern tServiceFn ondo_ReadAI;
extern tServiceFn ondo_ReadAIHex;
extern tServiceFn ondo_ReadAIAll;
extern tServiceFn ondo_ReadAIAllHex;
extern tServiceFn ondo_ReadCNT;
extern tServiceFn ondo_ClearCNT;
extern tServiceFn ondo_ReadCNTOverflow;
extern tServiceFn ondo_GetLastError;
extern tServiceFn ondo_SetLastError;
extern tServiceFn ondo_ClearLastError;

// User-flash slots.
typedef uint32_t (*tUserFlashEraseFn)(uint32_t offset, uint32_t length);
typedef uint32_t (*tUserFlashReadFn)(uint32_t offset, void* buffer, uint32_t length);
typedef uint32_t (*tUserFlashWriteFn)(uint32_t offset, const void* buffer, uint32_t length);
extern tUserFlashEraseFn hmi_UserFlashErase;
extern tUserFlashReadFn hmi_UserFlashRead;
extern tUserFlashWriteFn hmi_UserFlashWrite;

// Resident firmware entries that the image calls directly.
typedef void (*tPanelLedFn)(uint32_t device, uint32_t index, uint32_t state);
typedef void (*tBeepFn)(void);
typedef void (*tRegisterRootFn)(Widget* root);
typedef void (*tDisplayInitFn)(void);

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
