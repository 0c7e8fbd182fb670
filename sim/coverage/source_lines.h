// The source line of an image address, for the machine's fatal reports:
//
//   panel.machine().setSourceLines(coverage::sourceLines(panel.image()));
//   // a fatal state's report: "  at 0x60000F58: str r3, [r2, #4]  in Timer11OnExecute, frames/_frame1.cpp:138"
//
// The image's line table (line_table.h) is read on the first look-up, not before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "elf_file.h"

namespace coverage {

// "FILE:LINE" of the address, FILE relative to the working folder where it
// lies below it; "" where the image has no line there, no line table, or
// one that cannot be read. `image` must outlive the function.
std::function<std::string(uint32_t)> sourceLines(const elf::File& image);

}  // namespace coverage
