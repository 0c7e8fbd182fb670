// Reading entries of the resident firmware's service table.
#pragma once

#include "panel/services.h"
#include "port.h"

// The entry at byte offset `offset` of the table at `table`, as type T.
template <typename T>
inline T service_Entry(const uintptr_t* table, uint32_t offset)
{
    return reinterpret_cast<T>(table[offset / 4]);
}

// The entry at byte offset `offset` of the service table, read afresh.
template <typename T>
inline T service_Entry(uint32_t offset)
{
    return service_Entry<T>(port_ServiceTable(), offset);
}
