// Which Thumb-2 accesses the Cortex-M3 faults on when their address is not
// aligned: LDRD/STRD, LDM/STM and the exclusives always (UNALIGNED, a
// UsageFault), every halfword and word load and store too while
// CCR.UNALIGN_TRP is set. The engine underneath lets most of them pass, so
// the machine checks them itself before they run (alignment.cpp).
//
//   const AlignedAccess a = alignedAccess(first, second, trapAll);
//   if (a.base != kNoBase && (value(a.base) + a.offset) % a.alignment != 0) ... fault
#pragma once

#include <cstdint>

namespace sim::detail {

constexpr uint8_t kNoBase = 0xFF;

// The address an instruction accesses, as base register + offset (+ an
// index register shifted), and the alignment it must have. `base` is
// kNoBase for an instruction that the core never faults on as unaligned
// (no access, a byte, or based on SP, which is always word-aligned).
struct AlignedAccess {
    uint8_t base = kNoBase;   // r0-r15 (r15: the literal's Align(PC, 4))
    uint8_t index = kNoBase;  // a register offset, or kNoBase
    uint8_t shift = 0;        // of the index
    uint8_t alignment = 1;    // 2 or 4 bytes
    int32_t offset = 0;       // added to the base (the address the core uses)
};

AlignedAccess alignedAccess(uint16_t first, uint16_t second, bool trapAll);

// The core registers (bit n: rn) that the instruction may write, whatever
// its condition; every one for an instruction not known here. Branches
// count as writing every register too.
uint16_t registersWritten(uint16_t first, uint16_t second);

// The quick test before the decode: could this first halfword be one of them?
inline bool mayNeedAlignment(uint16_t first, bool trapAll)
{
    if ((first & 0xF000) == 0xC000) return true;                         // LDM/STM (16-bit)
    if ((first & 0xFE00) == 0xE800) return true;  // LDM/STM, LDRD/STRD, the exclusives (32-bit)
    if (!trapAll) return false;
    return (first & 0xF000) == 0x5000 || (first & 0xF000) == 0x6000 || (first & 0xF000) == 0x8000 ||
           (first & 0xFE00) == 0xF800;
}

}  // namespace sim::detail
