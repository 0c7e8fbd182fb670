// Start-up: the reset entry and the entry module; the memory layout that
// they are linked for is panel/image_layout.h.
#pragma once

#include "panel/image_layout.h"
#include "panel/types.h"

extern "C" {

void ResetISR(void);
void SysTickIntHandler(void);

}  // extern "C"

// The application's start; returns 0. (main takes no linkage specification.)
int main(void);
