// Stand-in: the touch-screen sampler comes with the board drivers.

#include "panel/drivers.h"

extern "C" void TouchScreenIntHandler(void) {}
