// The remote-I/O module slots.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

constinit tServiceFn ondo_WriteDO = nullptr;
constinit tServiceFn ondo_WriteDOBit = nullptr;
constinit tServiceFn ondo_ReadDO = nullptr;
constinit tServiceFn ondo_ReadDI = nullptr;
constinit tServiceFn ondo_ReadDIO = nullptr;
constinit tServiceFn ondo_ReadDILatch = nullptr;
constinit tServiceFn ondo_ClearDILatch = nullptr;
constinit tServiceFn ondo_ClearDIOLatch = nullptr;
constinit tServiceFn ondo_ReadDIOLatch = nullptr;
constinit tServiceFn ondo_ReadDICNT = nullptr;
constinit tServiceFn ondo_ClearDICNT = nullptr;
constinit tServiceFn ondo_WriteAO = nullptr;
constinit tServiceFn ondo_ReadAO = nullptr;
constinit tServiceFn ondo_ReadAI = nullptr;
constinit tServiceFn ondo_ReadAIHex = nullptr;
constinit tServiceFn ondo_ReadAIAll = nullptr;
constinit tServiceFn ondo_ReadAIAllHex = nullptr;
constinit tServiceFn ondo_ReadCNT = nullptr;
constinit tServiceFn ondo_ClearCNT = nullptr;
constinit tServiceFn ondo_ReadCNTOverflow = nullptr;
constinit tServiceFn ondo_GetLastError = nullptr;
constinit tServiceFn ondo_SetLastError = nullptr;
constinit tServiceFn ondo_ClearLastError = nullptr;

void hmi_ondo_io_Init(void)
{
    // In table order: the entries stand one word apart from 0xC4.
    static tServiceFn* const slots[] = {
        &ondo_WriteDO,      &ondo_WriteDOBit,    &ondo_ReadDO,        &ondo_ReadDI,
        &ondo_ReadDIO,      &ondo_ReadDILatch,   &ondo_ClearDILatch,  &ondo_ClearDIOLatch,
        &ondo_ReadDIOLatch, &ondo_ReadDICNT,     &ondo_ClearDICNT,    &ondo_WriteAO,
        &ondo_ReadAO,       &ondo_ReadAI,        &ondo_ReadAIHex,     &ondo_ReadAIAll,
        &ondo_ReadAIAllHex, &ondo_ReadCNT,       &ondo_ClearCNT,      &ondo_ReadCNTOverflow,
        &ondo_GetLastError, &ondo_SetLastError,  &ondo_ClearLastError,
    };
    static_assert(sizeof(slots) / sizeof(slots[0]) == 23);
    const uintptr_t* table = port_ServiceTable();
    uint32_t offset = SVC_ONDO_FIRST;
    for (tServiceFn* slot : slots) {
        *slot = service_Entry<tServiceFn>(table, offset);
        offset += 4;
    }
}

}  // extern "C"
