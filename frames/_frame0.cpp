// Stand-in: the frame manager comes with the application frames.

#include "panel/frames.h"

extern "C" {

void hmi_TimerTrigger(void) {}
void _frame0(void) {}

}  // extern "C"
