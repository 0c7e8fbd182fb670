// The remote-I/O module slots.

#include "panel/services.h"
#include "service_table.h"

extern "C" {

PANEL_ONDO_SLOTS(SERVICE_NULL_SLOT)

namespace {

#define SERVICE_OFFSET(name, offset, type) offset,
constexpr uint32_t kOffsets[] = {PANEL_ONDO_SLOTS(SERVICE_OFFSET)};
#undef SERVICE_OFFSET

constexpr bool oneWordApart()
{
    for (uint32_t i = 1; i < sizeof(kOffsets) / sizeof(kOffsets[0]); ++i)
        if (kOffsets[i] != kOffsets[i - 1] + 4) return false;
    return true;
}

}  // namespace

void hmi_ondo_io_Init(void)
{
    const uintptr_t* table = port_ServiceTable();
    if constexpr (oneWordApart()) {
        // A run of entries one word apart binds as a loop over the slots.
#define SERVICE_SLOT_ADDRESS(name, offset, type) &name,
        static tServiceFn* const slots[] = {PANEL_ONDO_SLOTS(SERVICE_SLOT_ADDRESS)};
#undef SERVICE_SLOT_ADDRESS
        uint32_t offset = kOffsets[0];
        for (tServiceFn* slot : slots) {
            *slot = service_Entry<tServiceFn>(table, offset);
            offset += 4;
        }
    } else {
        PANEL_ONDO_SLOTS(SERVICE_BIND_SLOT)
    }
}

}  // extern "C"
