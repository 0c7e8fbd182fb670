// What coverage needs to know of a Thumb-2 instruction: its length, and
// whether it decides between two ways on (a conditional branch, CBZ/CBNZ)
// or opens an IT block, whose instructions run or not by their conditions.
#pragma once

#include <cstdint>

namespace coverage {

struct Instruction {
    enum class Kind : uint8_t { Plain, ConditionalBranch, CompareBranch, It };
    Kind kind = Kind::Plain;
    uint8_t size = 2;
    uint8_t itLength = 0;  // an IT instruction: the instructions it makes conditional (1 to 4)
    uint32_t target = 0;   // a branch's target
};

// The first halfword of a 32-bit Thumb-2 instruction starts 0b11101, 0b11110 or 0b11111.
inline bool isWide(uint16_t first) { return (first >> 11) >= 0x1D; }

inline Instruction decode(uint32_t address, uint16_t first, uint16_t second)
{
    Instruction in;
    if (isWide(first)) {
        in.size = 4;
        // B<c>.W (T3): 11110 S cond imm6 | 10 J1 0 J2 imm11; cond 111x are other instructions.
        const unsigned cond = (first >> 6) & 0xF;
        if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000 && cond < 0xE) {
            const uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
            uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((first & 0x3Fu) << 12) | ((second & 0x7FFu) << 1);
            if (s) imm |= 0xFFE00000u;
            in.kind = Instruction::Kind::ConditionalBranch;
            in.target = address + 4 + imm;
        }
        return in;
    }
    if ((first & 0xF000) == 0xD000 && ((first >> 8) & 0xF) < 0xE) {
        // B<c> (T1): 1101 cond imm8.
        const auto imm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(first & 0xFF)) * 2);
        in.kind = Instruction::Kind::ConditionalBranch;
        in.target = address + 4 + imm;
    } else if ((first & 0xF500) == 0xB100) {
        // CBZ/CBNZ: 1011 o0i1 imm5 Rn, forwards only.
        in.kind = Instruction::Kind::CompareBranch;
        in.target = address + 4 + ((((first >> 9) & 1u) << 6) | (((first >> 3) & 0x1Fu) << 1));
    } else if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0) {
        // IT: 1011 1111 firstcond mask; the lowest set bit of the mask ends it.
        in.kind = Instruction::Kind::It;
        const unsigned mask = first & 0xF;
        in.itLength = static_cast<uint8_t>(mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1);
    }
    return in;
}

}  // namespace coverage
