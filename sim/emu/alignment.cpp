// Unaligned accesses that the core faults on, found before they run. Per
// block, a code hook sits at each such instruction of the image, placed when
// its block is first seen (the block is translated again with it), so that
// no other instruction pays; per instruction, the count hook checks them.
// With CCR.UNALIGN_TRP set every halfword and word access may fault: the
// machine then counts per instruction, which checks each of them.
#include "alignment.h"

#include "machine_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {

using namespace detail;

namespace detail {

AlignedAccess alignedAccess(uint16_t first, uint16_t second, bool trapAll)
{
    AlignedAccess a;
    if (!isWide(first)) {
        const auto low = static_cast<uint8_t>((first >> 3) & 7);
        if ((first & 0xF000) == 0xC000) {  // LDM/STM Rn!, {...}
            a.base = static_cast<uint8_t>((first >> 8) & 7);
            a.alignment = 4;
            return a;
        }
        if (!trapAll) return a;
        switch (first >> 12) {
        case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
            static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const uint8_t size = kSize[(first >> 9) & 7];
            if (size == 1) return a;
            a.base = low;
            a.index = static_cast<uint8_t>((first >> 6) & 7);
            a.alignment = size;
            return a;
        }
        case 0x6:  // LDR/STR Rt, [Rn, #imm5 * 4]
            a.base = low;
            a.offset = ((first >> 6) & 0x1F) * 4;
            a.alignment = 4;
            return a;
        case 0x8:  // LDRH/STRH Rt, [Rn, #imm5 * 2]
            a.base = low;
            a.offset = ((first >> 6) & 0x1F) * 2;
            a.alignment = 2;
            return a;
        default: return a;
        }
    }
    const auto rn = static_cast<uint8_t>(first & 0xF);
    if ((first & 0xFFC0) == 0xE880 || (first & 0xFFC0) == 0xE900) {  // LDM/STM IA and DB (.W)
        if (rn == 13) return a;  // SP is always word-aligned
        a.base = rn;
        a.alignment = 4;
        return a;
    }
    if ((first & 0xFFE0) == 0xE840) {  // LDREX/STREX Rt, [Rn, #imm8 * 4]
        a.base = rn;
        a.offset = (second & 0xFF) * 4;
        a.alignment = 4;
        return a;
    }
    if ((first & 0xFFE0) == 0xE8C0) {  // the byte and halfword exclusives, TBB/TBH
        if (((second >> 4) & 0xF) == 5) {  // LDREXH/STREXH
            a.base = rn;
            a.alignment = 2;
        }
        return a;
    }
    if ((first & 0xFE40) == 0xE840 && (first & 0x0120) != 0) {  // LDRD/STRD Rt, Rt2, [Rn, #+/-imm8 * 4]{!}
        if (rn == 13 || rn == 15) return a;  // word-aligned base, word offset
        const int32_t offset = (second & 0xFF) * 4;
        a.base = rn;
        a.alignment = 4;
        if (first & 0x100) a.offset = (first & 0x80) ? offset : -offset;  // pre-indexed
        return a;
    }
    if (!trapAll || (first & 0xFE00) != 0xF800) return a;
    // A single load or store (.W): 1111 100 S U size L Rn.
    const unsigned size = (first >> 5) & 3;
    if (size == 0 || size == 3) return a;
    if ((first & 0x10) != 0 && (second >> 12) == 15 && size == 1) return a;  // a memory hint
    a.alignment = size == 1 ? 2 : 4;
    a.base = rn;
    if (rn == 15) {  // literal
        const int32_t offset = second & 0xFFF;
        a.offset = (first & 0x80) ? offset : -offset;
    } else if (first & 0x80) {  // [Rn, #imm12]
        a.offset = second & 0xFFF;
    } else if (second & 0x800) {  // [Rn, #+/-imm8], pre- or post-indexed
        const int32_t offset = second & 0xFF;
        if (second & 0x400) a.offset = (second & 0x200) ? offset : -offset;
    } else if ((second & 0xFC0) == 0) {  // [Rn, Rm, LSL #imm2]
        a.index = static_cast<uint8_t>(second & 0xF);
        a.shift = static_cast<uint8_t>((second >> 4) & 3);
    } else {
        a.base = kNoBase;
    }
    return a;
}

uint16_t registersWritten(uint16_t first, uint16_t second)
{
    constexpr uint16_t kAny = 0xFFFF;
    const auto bit = [](unsigned r) { return static_cast<uint16_t>(1u << (r & 15)); };
    const unsigned low = first & 7;         // Rd / Rt in bits 2:0
    const unsigned high = (first >> 8) & 7;  // Rd / Rt in bits 10:8
    if ((first >> 11) < 0x1D) {  // 16-bit
        switch (first >> 12) {
        case 0x0:
        case 0x1: return bit(low);  // shifts by an immediate, ADD/SUB register or 3-bit immediate
        case 0x2: return (first & 0x0800) ? 0 : bit(high);  // CMP immediate; MOV immediate
        case 0x3: return bit(high);                          // ADD/SUB 8-bit immediate
        case 0x4:
            if ((first & 0xFC00) == 0x4000) {  // data processing: TST, CMP, CMN write nothing
                const unsigned op = (first >> 6) & 0xF;
                return op == 8 || op == 10 || op == 11 ? 0 : bit(low);
            }
            if ((first & 0xFF00) == 0x4400 || (first & 0xFF00) == 0x4600)  // ADD, MOV (high registers)
                return bit(((first >> 4) & 8) | low);
            if ((first & 0xFF00) == 0x4500) return 0;  // CMP (high registers)
            if ((first & 0xF800) == 0x4800) return bit(high);  // LDR literal
            return kAny;                                      // BX, BLX
        case 0x5: return ((first >> 9) & 7) >= 3 ? bit(low) : 0;  // loads write Rt; stores nothing
        case 0x6:
        case 0x7:
        case 0x8: return (first & 0x0800) ? bit(low) : 0;   // LDR/STR(B/H) immediate
        case 0x9: return (first & 0x0800) ? bit(high) : 0;  // LDR/STR SP-relative
        case 0xA: return bit(high);                          // ADR, ADD Rd, SP
        case 0xB:
            if ((first & 0xFF00) == 0xB000) return bit(13);                        // ADD/SUB SP
            if ((first & 0xFF00) == 0xB200 || (first & 0xFF00) == 0xBA00) return bit(low);  // extends, REV
            if ((first & 0xFE00) == 0xB400) return bit(13);                        // PUSH
            if (first == 0xBF00) return 0;                                          // NOP
            return kAny;  // POP, CBZ, IT, the other hints and the rest
        default: return kAny;  // LDM/STM, branches, SVC, UDF
        }
    }
    const unsigned rd = (second >> 8) & 0xF;
    const unsigned rt = (second >> 12) & 0xF;
    const unsigned rn = first & 0xF;
    if ((first & 0xF800) == 0xF000 && (second & 0x8000) == 0) return bit(rd);  // data processing, immediate
    if ((first & 0xFE00) == 0xEA00 || (first & 0xFF00) == 0xFA00) return bit(rd);  // shifted or register
    if ((first & 0xFF80) == 0xFB00) return bit(rd);                                // MUL, MLA, MLS
    if ((first & 0xFF80) == 0xFB80) return static_cast<uint16_t>(bit(rd) | bit(rt));  // long multiply, divide
    if ((first & 0xFE00) == 0xF800) {  // a single load or store: Rt if a load, Rn if it may write back
        const bool load = (first & 0x10) != 0;
        const bool writeBack = (first & 0x80) == 0 && (second & 0x900) == 0x900;
        return static_cast<uint16_t>((load ? bit(rt) : 0) | (writeBack || rn == 15 ? bit(rn) : 0));
    }
    if ((first & 0xFE40) == 0xE840 && (first & 0x0120) != 0) {  // LDRD/STRD
        const bool load = (first & 0x10) != 0;
        return static_cast<uint16_t>((load ? bit(rt) | bit(rd) : 0) | ((first & 0x20) ? bit(rn) : 0));
    }
    return kAny;
}

}  // namespace detail

std::optional<uint32_t> Machine::unalignedAccess(uint32_t address, uint16_t first, uint16_t second) const
{
    return unalignedAccess(address, alignedAccess(first, second, alignTrap_));
}

std::optional<uint32_t> Machine::unalignedAccess(uint32_t address, const AlignedAccess& a) const
{
    if (a.base == kNoBase) return std::nullopt;
    // The literal's base is Align(PC, 4), the PC reading 4 ahead.
    const uint32_t base = a.base == 15 ? (address + 4) & ~3u : reg(static_cast<CpuReg>(a.base));
    uint32_t at = base + static_cast<uint32_t>(a.offset);
    if (a.index != kNoBase) at += reg(static_cast<CpuReg>(a.index)) << a.shift;
    if (at % a.alignment == 0) return std::nullopt;
    return at;
}

bool Machine::decodeSite(AlignmentHook& hook)
{
    uint16_t code[2] = {0, 0};
    if (hook.code != nullptr) {
        std::memcpy(code, hook.code, sizeof code);
    } else {
        if (!tryRead(hook.site, code, 2)) return false;
        if (isWide(code[0]) && !tryRead(hook.site + 2, &code[1], 2)) return false;
    }
    if (!isWide(code[0])) code[1] = 0;
    // Decoded again only where the code changed under the hook (a write from GDB).
    if (code[0] != hook.first || code[1] != hook.second) {
        hook.first = code[0];
        hook.second = code[1];
        hook.access = alignedAccess(code[0], code[1], false);
    }
    return true;
}

void Machine::onAlignmentCheck(AlignmentHook& hook)
{
    if (!decodeSite(hook)) return;
    // Sites are hooked only while UNALIGN_TRP is clear (else the count per
    // instruction checks every access); the decode assumes so.
    const AlignedAccess access = alignTrap_ ? alignedAccess(hook.first, hook.second, true) : hook.access;
    ++hook.checks;
    ++alignmentChecks_;
    if (const auto at = unalignedAccess(hook.site, access)) stopUnaligned(*at);
}

bool Machine::alignedAtStart(AlignmentHook& site)
{
    // Per block, UNALIGN_TRP is clear (it counts per instruction).
    return !site.atStart || !decodeSite(site) || !unalignedAccess(site.site, site.access);
}

void Machine::hookStartSite(AlignmentHook& site)
{
    // From now on the site's own hook checks it, in every block that holds it.
    site.atStart = false;
    for (BlockLength& known : blockLengths_)
        if (known.atStart == &site) known.atStart = nullptr;
    alignmentSites_.insert(site.site);
    hookAlignmentSite(site.site);
    uc_ctl_remove_cache(uc_, site.site, site.site + 4);
}

void Machine::retireIdleAlignmentSites()
{
    alignmentChecks_ = 0;
    std::vector<uint32_t> idle;
    std::erase_if(alignmentHooks_, [&](const std::unique_ptr<AlignmentHook>& hook) {
        if (hook->checks != 0) {
            hook->checks = 0;
            return false;
        }
        uc_hook_del(uc_, hook->hook);
        idle.push_back(hook->site);
        return true;
    });
    for (const uint32_t site : idle) {
        alignmentSites_.erase(site);
        // Its translations call the hook just deleted (and no other).
        uc_ctl_remove_cache(uc_, site, site + 4);
    }
    // Blocks known to hold one are seen afresh when they next run.
    for (BlockLength& known : blockLengths_)
        if (std::any_of(idle.begin(), idle.end(), [&](uint32_t site) { return site - known.address < known.bytes; }))
            known = BlockLength{};
}

// The instruction does not run: the run loop takes it as the UsageFault
// that the core raises there, escalated (pendCpuException).
void Machine::stopUnaligned(uint32_t accessed)
{
    interrupted_ = true;
    interruptNumber_ = kExcpUnaligned;
    memoryFaultAddress_ = accessed;
    uc_emu_stop(uc_);
}

bool Machine::noteAlignmentSites(uint32_t address, uint32_t bytes, AlignmentHook** atStart)
{
    uint16_t code[kPage / 2];
    const size_t n = (bytes + 1) / 2;
    if (n == 0 || n > kPage / 2 || !tryRead(address, code, n * 2)) return false;
    bool added = false;
    uint16_t written = 0;  // registers that the instructions before may write
    for (size_t i = 0; i < n; written |= registersWritten(code[i], i + 1 < n ? code[i + 1] : 0),
                i += isWide(code[i]) ? 2 : 1) {
        if (!mayNeedAlignment(code[i], false)) continue;
        const uint16_t second = i + 1 < n ? code[i + 1] : 0;
        const AlignedAccess access = alignedAccess(code[i], second, false);
        if (access.base == kNoBase) continue;
        const uint32_t site = address + static_cast<uint32_t>(2 * i);
        if (counting_ == Counting::PerBlock && alignmentSites_.count(site) == 0) {
            auto start = startSites_.find(site);
            if (*atStart == nullptr && access.index == kNoBase && (written & (1u << access.base)) == 0) {
                // Its base register holds at the block's start what it holds
                // there: the block hook checks it, and no hook of the
                // engine's costs every other check a look at it.
                if (start == startSites_.end()) start = startSites_.emplace(site, newAlignmentHook(site)).first;
                start->second->atStart = true;
                *atStart = start->second.get();
                continue;
            }
            if (start != startSites_.end() && start->second->atStart) {
                hookStartSite(*start->second);
                added = true;
                continue;
            }
        }
        if (!alignmentSites_.insert(site).second) continue;
        if (counting_ == Counting::PerBlock) {
            hookAlignmentSite(site);
            added = true;
        }
    }
    return added;
}

std::unique_ptr<Machine::AlignmentHook> Machine::newAlignmentHook(uint32_t site)
{
    // Code in host memory stays where it is for the machine's life: read in
    // place. The first check decodes (no Thumb instruction begins 0x0000
    // 0x0000 and may fault).
    const HostMemory* m = hostRegion(site, 4);
    return std::make_unique<AlignmentHook>(
        AlignmentHook{this, site, m != nullptr ? m->bytes + (site - m->base) : nullptr, 0, 0, {}, 0});
}

void Machine::hookAlignmentSite(uint32_t site)
{
    auto hook = newAlignmentHook(site);
    uc_hook id;
    check(uc_hook_add(uc_, &id, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::alignment), hook.get(), site, site),
          "alignment hook");
    hook->hook = id;
    alignmentHooks_.push_back(std::move(hook));
}

void Machine::hookAlignmentSites(bool on)
{
    for (const auto& hook : alignmentHooks_) uc_hook_del(uc_, hook->hook);
    alignmentHooks_.clear();
    if (on)
        for (uint32_t site : alignmentSites_) hookAlignmentSite(site);
}

void Machine::setUnalignedTrap(bool on)
{
    if (on == alignTrap_) return;
    alignTrap_ = on;
    // Taken at the next block, outside the access that wrote CCR.
    alignTrapChanged_ = true;
    endSliceAtNextInstruction();
}

void Machine::applyUnalignedTrap()
{
    alignTrapChanged_ = false;
    useCountHook(countingAsked_);
    forgetTranslations();
}

}  // namespace sim
