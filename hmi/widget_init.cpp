// The widget-runtime slots and the root widget.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

constinit Widget g_sRoot = {
    sizeof(Widget), nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}, WidgetDefaultMsgProc,
};

constinit tWidgetAddFn WidgetAdd = RAM_WidgetAdd;
constinit tWidgetRemoveFn WidgetRemove = RAM_WidgetRemove;
constinit tWidgetSendFn WidgetMessageSendPreOrder = RAM_WidgetMessageSendPreOrder;
constinit tWidgetSendFn WidgetMessageSendPostOrder = RAM_WidgetMessageSendPostOrder;
constinit tWidgetQueueAddFn WidgetMessageQueueAdd = RAM_WidgetMessageQueueAdd;
constinit tWidgetQueueProcessFn WidgetMessageQueueProcess = RAM_WidgetMessageQueueProcess;
constinit tWidgetQueueClearFn WidgetMessageQueueClear = RAM_WidgetMessageQueueClear;
constinit tWidgetPointerMessageFn WidgetPointerMessage = RAM_WidgetPointerMessage;
constinit tWidgetMutexInitFn WidgetMutexInit = RAM_WidgetMutexInit;
constinit tWidgetMutexGetFn WidgetMutexGet = RAM_WidgetMutexGet;
constinit tWidgetMutexPutFn WidgetMutexPut = RAM_WidgetMutexPut;
constinit tRegisterNullWidgetMsgProcFn RegisterNullWidgetMsgProc = RAM_RegisterNullWidgetMsgProc;
constinit tTurnTouchBeepFn hmi_TurnTouchBeep = RAM_hmi_TurnTouchBeep;
constinit tWidgetQueueProcessExFn WidgetMessageQueueProcessEx = RAM_WidgetMessageQueueProcessEx;

void hmi_Widget_Init(void)
{
    const uintptr_t* table = port_ServiceTable();
    service_Entry<tRegisterRootFn>(table, SVC_REGISTER_ROOT)(&g_sRoot);

    WidgetAdd = service_Entry<tWidgetAddFn>(table, 0x1C);
    WidgetRemove = service_Entry<tWidgetRemoveFn>(table, 0x20);
    WidgetMessageSendPreOrder = service_Entry<tWidgetSendFn>(table, 0x24);
    WidgetMessageSendPostOrder = service_Entry<tWidgetSendFn>(table, 0x28);
    WidgetMessageQueueAdd = service_Entry<tWidgetQueueAddFn>(table, 0x2C);
    WidgetMessageQueueProcess = service_Entry<tWidgetQueueProcessFn>(table, 0x30);
    WidgetMessageQueueClear = service_Entry<tWidgetQueueClearFn>(table, 0x34);
    WidgetPointerMessage = service_Entry<tWidgetPointerMessageFn>(table, 0x38);
    WidgetMutexInit = service_Entry<tWidgetMutexInitFn>(table, 0x3C);
    WidgetMutexGet = service_Entry<tWidgetMutexGetFn>(table, 0x40);
    WidgetMutexPut = service_Entry<tWidgetMutexPutFn>(table, 0x44);
    RegisterNullWidgetMsgProc = service_Entry<tRegisterNullWidgetMsgProcFn>(table, 0x48);
    hmi_TurnTouchBeep = service_Entry<tTurnTouchBeepFn>(table, 0x4C);
    WidgetMessageQueueProcessEx = service_Entry<tWidgetQueueProcessExFn>(table, 0x50);
}

}  // extern "C"
