// Module hmi: panel graphics services, the image-draw slot, and CRC16.

#include "panel/fieldbus.h"
#include "panel/graphics.h"

extern "C" {

// ---- image-draw slot ------------------------------------------------------

constinit tImageDrawFn hmi_DrawImage = GrImageDraw;

// ---- panel graphics services (hmi_SetForeground, hmi_FillRect) -------------

// ---- CRC16 -----------------------------------------------------------------

}  // extern "C"
