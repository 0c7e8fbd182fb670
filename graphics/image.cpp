// Stand-in: image drawing comes with the graphics library.

#include "panel/graphics.h"

extern "C" void GrImageDraw(const GrContext*, const uint8_t*, int32_t, int32_t) {}
