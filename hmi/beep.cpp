// Beeper service.

#include "panel/services.h"
#include "service_table.h"

// Calls through the service table, read afresh each time, so no slot must be bound first.
extern "C" void hmi_Beep(void) { service_Entry<tBeepFn>(SVC_BEEP)(); }
