// Panel graphics services and the image-draw slot.

#include "panel/fieldbus.h"
#include "panel/graphics.h"

extern "C" {

constinit tImageDrawFn hmi_DrawImage = GrImageDraw;

}  // extern "C"
