// The serial-port slots.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

constinit tUartOpenFn uart_Open = nullptr;
constinit tUartCloseFn uart_Close = nullptr;
constinit tServiceFn uart_Send = nullptr;
constinit tServiceFn uart_Recv = nullptr;
constinit tServiceFn uart_SendCmd = nullptr;
constinit tServiceFn uart_SetTimeOut = nullptr;
constinit tServiceFn uart_SetTerminator = nullptr;
constinit tServiceFn uart_EnableCheckSum = nullptr;
constinit tServiceFn uart_Write = nullptr;
constinit tServiceFn uart_Read = nullptr;
constinit tServiceFn uart_BinRead = nullptr;
constinit tServiceFn uart_BinWrite = nullptr;
constinit tServiceFn uart_BinSend = nullptr;
constinit tServiceFn uart_BinRecv = nullptr;
constinit tUartBinSendCmdFn uart_BinSendCmd = nullptr;
constinit tServiceFn uart_GetRxDataCount = nullptr;

void hmi_uart_Init(void)
{
    const uintptr_t* table = port_ServiceTable();
    uart_Open = service_Entry<tUartOpenFn>(table, 0x88);
    uart_Close = service_Entry<tUartCloseFn>(table, 0x8C);
    uart_Send = service_Entry<tServiceFn>(table, 0x90);
    uart_Recv = service_Entry<tServiceFn>(table, 0x94);
    uart_SendCmd = service_Entry<tServiceFn>(table, 0x98);
    uart_SetTimeOut = service_Entry<tServiceFn>(table, 0x9C);
    uart_SetTerminator = service_Entry<tServiceFn>(table, 0xA0);
    uart_EnableCheckSum = service_Entry<tServiceFn>(table, 0xA4);
    uart_Write = service_Entry<tServiceFn>(table, 0xA8);
    uart_Read = service_Entry<tServiceFn>(table, 0xAC);
    uart_BinRead = service_Entry<tServiceFn>(table, 0xB0);
    uart_BinWrite = service_Entry<tServiceFn>(table, 0xB4);
    uart_BinSend = service_Entry<tServiceFn>(table, 0xB8);
    uart_BinRecv = service_Entry<tServiceFn>(table, 0xBC);
    uart_BinSendCmd = service_Entry<tUartBinSendCmdFn>(table, 0xC0);
    uart_GetRxDataCount = service_Entry<tServiceFn>(table, SVC_UART_RX_COUNT);
}

}  // extern "C"
