// Module ladder: the ladder entry of one scan.

#include "panel/frames.h"

extern "C" {

int32_t ladder_main(int32_t)
{
    ladder_tamsel_ldx();
    return 1;
}

}  // extern "C"
