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

// Expanders for the entry lists of panel/service_entries.h.
// Defines a slot that is null until bound.
#define SERVICE_NULL_SLOT(name, offset, type) constinit type name = nullptr;
// Binds a slot from `table`, the service table as read once by the caller.
#define SERVICE_BIND_SLOT(name, offset, type) name = service_Entry<type>(table, offset);
