// Stand-in: the I2C transfer handler comes with the board drivers.

#include "panel/drivers.h"

extern "C" void I2CIntHandler(void) {}
