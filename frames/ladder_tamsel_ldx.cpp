// Module ladder_tamsel_ldx: the project's ladder program, which has no rungs.

#include "panel/frames.h"

extern "C" {

int32_t ladder_tamsel_ldx(void) { return 0; }

}  // extern "C"
