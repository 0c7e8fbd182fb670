// What the machine's own files share: Unicorn's register numbers, the fixed
// encodings and EXC_RETURN values, and the engine-call check. Not for users
// of the machine.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "machine.h"

namespace sim::detail {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kThumb = kXpsrThumb;
constexpr uint32_t kStackAligned = 1u << 9;   // stacked xPSR: 4 bytes of padding
constexpr uint16_t kBranchToSelf = 0xE7FE;    // b .
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kFirstTrap = kTrapPage + 0x20;
constexpr uint32_t kExcpExceptionExit = 8;    // Unicorn's number for a branch to EXC_RETURN
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpUnaligned = 22;       // and for an unaligned access that the machine stops
// Owners of event tags that no state part has: SysTick, and a front end's timers.
constexpr uint32_t kSysTickOwner = 1;
constexpr uint32_t kOutsideStateOwner = EventQueue::kOutsideOwner;
// r0-r12, sp, lr, xpsr, pc: the order of Registers, the PC last (written
// last, as setPc() after the others); a prefix of it is r0-r12 alone.
constexpr int kBatch[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                            UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                            UC_ARM_REG_XPSR, UC_ARM_REG_PC};


inline bool isExcReturn(uint32_t pc) { return (pc & 0xFFFFFFF0u) == 0xFFFFFFF0u; }

// The first halfword of a 32-bit Thumb-2 instruction starts 0b11101, 0b11110 or 0b11111.
inline bool isWide(uint16_t firstHalfword) { return (firstHalfword >> 11) >= 0x1D; }

inline void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// "SysTick (exception 15)", "external interrupt 2".
std::string describeException(unsigned number);
// Unicorn's CPU exception number as the cause of a fault.
std::string cpuExceptionName(uint32_t number);

}  // namespace sim::detail

namespace sim {

// Unicorn's callbacks: plain functions that forward to the machine.
struct Machine::Hooks {
    static void code(uc_engine*, uint64_t address, uint32_t, void* self)
    {
        static_cast<Machine*>(self)->onInstruction(static_cast<uint32_t>(address));
    }
    // The common case inline: a block seen before, wholly before the limit,
    // counted per block (an observer hears of it as from onBlock).
    static void block(uc_engine*, uint64_t address, uint32_t bytes, void* self)
    {
        auto* m = static_cast<Machine*>(self);
        const auto a = static_cast<uint32_t>(address);
        const BlockLength& known = m->blockLengths_[blockSlot(a)];
        if (m->plainBlocks_ && known.address == a && known.bytes == bytes && known.atStart == nullptr &&
            m->executed_ + known.count <= m->limit_) {
            m->blockOpen_ = true;
            m->blockAddress_ = a;
            m->blockBytes_ = bytes;
            m->blockCount_ = known.count;
            m->blockBase_ = m->executed_;
            m->executed_ += known.count;
            if (m->observer_ != nullptr) m->observer_->blockStarted(a, known.count);
            return;
        }
        m->onBlock(a, bytes);
    }
    static void tail(uc_engine*, uint64_t address, uint32_t, void* data)
    {
        auto* tail = static_cast<Machine::Tail*>(data);
        tail->machine->onTail(*tail, static_cast<uint32_t>(address));
    }
    static void alignment(uc_engine*, uint64_t, uint32_t, void* data)
    {
        auto* hook = static_cast<Machine::AlignmentHook*>(data);
        hook->machine->onAlignmentCheck(*hook);
    }
    static void breakpoint(uc_engine*, uint64_t address, uint32_t, void* self)
    {
        static_cast<Machine*>(self)->onBreakpoint(address);
    }
    static void interrupt(uc_engine*, uint32_t number, void* self) { static_cast<Machine*>(self)->onInterrupt(number); }
    static bool invalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self)
    {
        static_cast<Machine*>(self)->onInvalidMemory(type, address, size);
        return false;
    }
#ifdef uc_ctl_tlb_mode
    // Virtual addresses are physical ones; a page of an executable region
    // (or one fetched from, which then fails) is entered with every right,
    // any other without the right to run code. The engine checks each
    // access against its region's protections as before.
    static bool tlbFill(uc_engine*, uint64_t address, uc_mem_type type, uc_tlb_entry* entry, void* self)
    {
        entry->paddr = address;
        const bool code = type == UC_MEM_FETCH || static_cast<Machine*>(self)->executable(static_cast<uint32_t>(address));
        entry->perms = code ? UC_PROT_ALL : static_cast<uc_prot>(UC_PROT_READ | UC_PROT_WRITE);
        return true;
    }
#endif
    static uint64_t mmioRead(uc_engine*, uint64_t offset, unsigned size, void* page)
    {
        auto* p = static_cast<MmioPage*>(page);
        return p->machine->onMmioRead(p->base + static_cast<uint32_t>(offset), size);
    }
    static void mmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* page)
    {
        auto* p = static_cast<MmioPage*>(page);
        p->machine->onMmioWrite(p->base + static_cast<uint32_t>(offset), size, value);
    }
};

// A block of the system control space as a peripheral: the machine's own state read and written.
class Machine::ControlSpace : public Peripheral {
public:
    ControlSpace(Machine& machine, uint32_t base) : machine_(machine), base_(base) {}
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    Machine& machine_;
    uint32_t base_;
};

// Counts a run, an idle or an event under way while it lasts; one that an
// exception ends leaves the panel part way through: never at rest again.
class Machine::Underway {
public:
    Underway(Machine& machine, unsigned& depth)
        : machine_(machine), depth_(depth), exceptions_(std::uncaught_exceptions())
    {
        ++depth_;
    }
    ~Underway()
    {
        --depth_;
        if (std::uncaught_exceptions() > exceptions_) machine_.cutShort_ = true;
    }
    Underway(const Underway&) = delete;
    Underway& operator=(const Underway&) = delete;

private:
    Machine& machine_;
    unsigned& depth_;
    int exceptions_;
};

}  // namespace sim
