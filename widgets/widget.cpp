// Stand-in: the widget runtime comes with the widget framework.

#include "panel/services.h"

extern "C" {

constinit tWidgetMsgProc pfnNullWidgetMsgProc = nullptr;
constinit Widget* g_pPointerWidget = nullptr;
constinit uint32_t g_bTouchBeep = 0;
constinit QueuedMessage g_pMQ[MQ_ENTRIES] = {};
constinit uint32_t g_ulMQRead = 0;
constinit uint32_t g_ulMQWrite = 0;
constinit uint8_t g_ucMQMutex = 0;

uint32_t WidgetDefaultMsgProc(Widget*, uint32_t, uint32_t, uint32_t) { return 0; }
void RAM_WidgetAdd(Widget*, Widget*) {}
void RAM_WidgetRemove(Widget*) {}
uint32_t RAM_WidgetMessageSendPreOrder(Widget*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t RAM_WidgetMessageSendPostOrder(Widget*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t RAM_WidgetMessageQueueAdd(Widget*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void RAM_WidgetMessageQueueProcess(void) {}
void RAM_WidgetMessageQueueProcessEx(uint32_t) {}
void RAM_WidgetMessageQueueClear(void) {}
uint32_t RAM_WidgetPointerMessage(uint32_t, int32_t, int32_t) { return 0; }
void RAM_WidgetMutexInit(uint8_t*) {}
uint32_t RAM_WidgetMutexGet(uint8_t*) { return 1; }
void RAM_WidgetMutexPut(uint8_t*) {}
void RAM_RegisterNullWidgetMsgProc(tWidgetMsgProc) {}
void RAM_hmi_TurnTouchBeep(uint32_t) {}

}  // extern "C"
