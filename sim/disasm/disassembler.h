// One Thumb-2 instruction of the Cortex-M3 as text, for reports:
//
//   unsigned length = 0;
//   const std::string text = disasm::thumb(bytes, 4, 0x60000F58, &length);  // "ldr r3, [r2, #4]"
//
// LLVM's MC disassembler underneath, made once on first use; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace disasm {

// The instruction at the start of `bytes` (little-endian code at
// `address`), its mnemonic and operands separated by single spaces; ""
// when the bytes hold no valid instruction or LLVM's ARM target is not
// there. `length` (if given) receives its size in bytes (0 for none).
std::string thumb(const uint8_t* bytes, size_t size, uint32_t address, unsigned* length = nullptr);

}  // namespace disasm
