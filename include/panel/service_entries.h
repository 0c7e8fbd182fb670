// The resident firmware's service table as the image reads it: the one list
// of its entries, from which the image's slots and binding and the emulated
// panel's resident firmware are both made. Adding or moving an entry is one
// line here.
#pragma once

#include <stdint.h>

// Byte offsets of the entries that the image calls directly.
enum : uint32_t {
    SVC_PANEL_LED = 0x0C,
    SVC_DISPLAY_TABLE = 0x10,  // address of the display sub-table
    SVC_REGISTER_ROOT = 0x14,
    SVC_BEEP = 0x84,
};

// Byte offsets in the display sub-table: init entry of type t at 8 t, its
// DisplayDriver record's address at 8 t + 4, the image-draw entry at 0x20.
enum : uint32_t { SVC_DISPLAY_IMAGE_DRAW = 0x20 };

// The entries bound into service slots, one group per binding function, each
// in its binding order. X(slot, byte offset, slot type); the slot types are
// declared in panel/services.h.

// Widget runtime; the slots start out at the image's RAM_ implementations.
#define PANEL_WIDGET_SLOTS(X)                                        \
    X(WidgetAdd, 0x1C, tWidgetAddFn)                                 \
    X(WidgetRemove, 0x20, tWidgetRemoveFn)                           \
    X(WidgetMessageSendPreOrder, 0x24, tWidgetSendFn)                \
    X(WidgetMessageSendPostOrder, 0x28, tWidgetSendFn)               \
    X(WidgetMessageQueueAdd, 0x2C, tWidgetQueueAddFn)                \
    X(WidgetMessageQueueProcess, 0x30, tWidgetQueueProcessFn)        \
    X(WidgetMessageQueueClear, 0x34, tWidgetQueueClearFn)            \
    X(WidgetPointerMessage, 0x38, tWidgetPointerMessageFn)           \
    X(WidgetMutexInit, 0x3C, tWidgetMutexInitFn)                     \
    X(WidgetMutexGet, 0x40, tWidgetMutexGetFn)                       \
    X(WidgetMutexPut, 0x44, tWidgetMutexPutFn)                       \
    X(RegisterNullWidgetMsgProc, 0x48, tRegisterNullWidgetMsgProcFn) \
    X(hmi_TurnTouchBeep, 0x4C, tTurnTouchBeepFn)                     \
    X(WidgetMessageQueueProcessEx, 0x50, tWidgetQueueProcessExFn)

// Serial port.
#define PANEL_UART_SLOTS(X)                     \
    X(uart_Open, 0x88, tUartOpenFn)             \
    X(uart_Close, 0x8C, tUartCloseFn)           \
    X(uart_Send, 0x90, tServiceFn)              \
    X(uart_Recv, 0x94, tServiceFn)              \
    X(uart_SendCmd, 0x98, tServiceFn)           \
    X(uart_SetTimeOut, 0x9C, tServiceFn)        \
    X(uart_SetTerminator, 0xA0, tServiceFn)     \
    X(uart_EnableCheckSum, 0xA4, tServiceFn)    \
    X(uart_Write, 0xA8, tServiceFn)             \
    X(uart_Read, 0xAC, tServiceFn)              \
    X(uart_BinRead, 0xB0, tServiceFn)           \
    X(uart_BinWrite, 0xB4, tServiceFn)          \
    X(uart_BinSend, 0xB8, tServiceFn)           \
    X(uart_BinRecv, 0xBC, tServiceFn)           \
    X(uart_BinSendCmd, 0xC0, tUartBinSendCmdFn) \
    X(uart_GetRxDataCount, 0x134, tServiceFn)

// Remote-I/O module.
#define PANEL_ONDO_SLOTS(X)                    \
    X(ondo_WriteDO, 0xC4, tServiceFn)          \
    X(ondo_WriteDOBit, 0xC8, tServiceFn)       \
    X(ondo_ReadDO, 0xCC, tServiceFn)           \
    X(ondo_ReadDI, 0xD0, tServiceFn)           \
    X(ondo_ReadDIO, 0xD4, tServiceFn)          \
    X(ondo_ReadDILatch, 0xD8, tServiceFn)      \
    X(ondo_ClearDILatch, 0xDC, tServiceFn)     \
    X(ondo_ClearDIOLatch, 0xE0, tServiceFn)    \
    X(ondo_ReadDIOLatch, 0xE4, tServiceFn)     \
    X(ondo_ReadDICNT, 0xE8, tServiceFn)        \
    X(ondo_ClearDICNT, 0xEC, tServiceFn)       \
    X(ondo_WriteAO, 0xF0, tServiceFn)          \
    X(ondo_ReadAO, 0xF4, tServiceFn)           \
    X(ondo_ReadAI, 0xF8, tServiceFn)           \
    X(ondo_ReadAIHex, 0xFC, tServiceFn)        \
    X(ondo_ReadAIAll, 0x100, tServiceFn)       \
    X(ondo_ReadAIAllHex, 0x104, tServiceFn)    \
    X(ondo_ReadCNT, 0x108, tServiceFn)         \
    X(ondo_ClearCNT, 0x10C, tServiceFn)        \
    X(ondo_ReadCNTOverflow, 0x110, tServiceFn) \
    X(ondo_GetLastError, 0x114, tServiceFn)    \
    X(ondo_SetLastError, 0x118, tServiceFn)    \
    X(ondo_ClearLastError, 0x11C, tServiceFn)

// User flash, bound by hmi_Init itself.
#define PANEL_FLASH_SLOTS(X)                        \
    X(hmi_UserFlashErase, 0x128, tUserFlashEraseFn) \
    X(hmi_UserFlashRead, 0x12C, tUserFlashReadFn)   \
    X(hmi_UserFlashWrite, 0x130, tUserFlashWriteFn)
