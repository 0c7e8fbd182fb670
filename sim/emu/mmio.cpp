// Memory-mapped peripheral models.
#include "machine_internal.h"

#include <algorithm>

namespace sim {

using namespace detail;


// The engine maps whole pages while a peripheral may be smaller, so several can share a page; the
// callbacks then find the right one by searching regions_. The model is kept by pointer and must
// outlive the machine's use of it.
void Machine::addPeripheral(uint32_t base, uint32_t size, Peripheral& model)
{
    if (size == 0) throw std::invalid_argument("peripheral of size 0");
    // Both ranges are half open, so neighbours may touch: 0x10 bytes at 0x40000000 and a block at
    // 0x40000010 do not overlap.
    for (const Region& r : regions_)
        if (base < r.base + r.size && r.base < base + size)
            throw std::invalid_argument("peripheral at " + hex(base) + " overlaps one at " + hex(r.base));
    // Starts at the page that holds the base: 0xE000ED00 rounds down to 0xE000E000, the page that
    // SysTick at 0xE000E010 also needs, and whichever comes second finds it mapped.
    for (uint32_t page = base & ~(kPage - 1); page < base + size; page += kPage) {
        if (mmioPages_.count(page) != 0) continue;
        auto& store = mmioPageStore_;
        // The engine keeps the raw pointer for its callbacks, so each page record has its own
        // allocation, which stays put when the store grows.
        store.push_back(std::make_unique<MmioPage>(MmioPage{this, page}));
        const uc_err err = uc_mmio_map(uc_, page, kPage, Hooks::mmioRead, store.back().get(), Hooks::mmioWrite, store.back().get());
        if (err != UC_ERR_OK)
            throw std::runtime_error("cannot map peripheral page " + hex(page) + ": " + uc_strerror(err));
        mmioPages_.insert(page);
    }
    // Added only once all its pages are mapped, so a failed mapping leaves no region behind.
    regions_.push_back({base, size, &model});
}

// Called from inside the engine, whose C frames a C++ exception must not unwind through. A model's
// exception is therefore kept as text and the engine told to stop; the 0 returned then is only a
// filler.
uint64_t Machine::onMmioRead(uint32_t address, unsigned size)
{
    for (const Region& r : regions_) {
        if (address >= r.base && address - r.base < r.size) {
            try {
                return r.model->read(address - r.base, size);
            } catch (const std::exception& e) {
                calloutError_ = "peripheral read at " + hex(address) + ": " + e.what();
                uc_emu_stop(uc_);
                return 0;
            }
        }
    }
    // The page is mapped but no peripheral covers this address, so the engine itself sees no
    // fault; it is recorded here as an unmapped read.
    memoryFault_ = true;
    memoryFaultType_ = UC_MEM_READ_UNMAPPED;
    memoryFaultAddress_ = address;
    uc_emu_stop(uc_);
    return 0;
}

void Machine::onMmioWrite(uint32_t address, unsigned size, uint64_t value)
{
    for (const Region& r : regions_) {
        if (address >= r.base && address - r.base < r.size) {
            try {
                r.model->write(address - r.base, size, static_cast<uint32_t>(value));
            } catch (const std::exception& e) {
                calloutError_ = "peripheral write at " + hex(address) + ": " + e.what();
                uc_emu_stop(uc_);
            }
            // Also taken after a model's exception, so that a failed write is not recorded as an
            // unmapped one as well.
            return;
        }
    }
    memoryFault_ = true;
    memoryFaultType_ = UC_MEM_WRITE_UNMAPPED;
    memoryFaultAddress_ = address;
    uc_emu_stop(uc_);
}


// ---- The system control space: SysTick and the system control block ----

namespace {

constexpr uint32_t kSysTickBase = 0xE000E010;  // CTRL, LOAD, VAL, CALIB
constexpr uint32_t kScbBase = 0xE000ED00;      // CPUID ... AFSR
constexpr uint32_t kCpuId = 0x412FC231;        // Cortex-M3 r2p1
constexpr uint32_t kAircrKeyStat = 0xFA050000;
constexpr uint32_t kCcrStackAlign = 1u << 9;   // exception entry aligns the frame to 8 bytes
constexpr uint32_t kCcrUnalignTrap = 1u << 3;   // every unaligned halfword and word access faults
// No reference clock; 10 ms is this many cycles of the core clock, exactly.
constexpr uint32_t kCalib = 0x80000000u | static_cast<uint32_t>(kClockHz / 100 - 1);
constexpr uint32_t kHfsrForced = 1u << 30;
constexpr uint32_t kHfsrDebugEvt = 1u << 31;

struct FaultBit {
    uint32_t bit;
    const char* name;
    const char* meaning;
};

// One table serves the three status fields packed into CFSR: bits 0-7 for memory management, 8-15
// for bus and 16-31 for usage faults. Its order is the order in which describeFaultStatus() lists
// them.
constexpr FaultBit kCfsrBits[] = {
    {1u << 0, "IACCVIOL", "instruction access violation"},
    {1u << 1, "DACCVIOL", "data access violation"},
    {1u << 3, "MUNSTKERR", "fault on unstacking"},
    {1u << 4, "MSTKERR", "fault on stacking"},
    {1u << 7, "MMARVALID", "MMFAR holds the address"},
    {1u << 8, "IBUSERR", "instruction bus error"},
    {1u << 9, "PRECISERR", "precise data bus error"},
    {1u << 10, "IMPRECISERR", "imprecise data bus error"},
    {1u << 11, "UNSTKERR", "bus fault on unstacking"},
    {1u << 12, "STKERR", "bus fault on stacking"},
    {1u << 15, "BFARVALID", "BFAR holds the address"},
    {1u << 16, "UNDEFINSTR", "undefined instruction"},
    {1u << 17, "INVSTATE", "invalid state: a branch to an address without the Thumb bit"},
    {1u << 18, "INVPC", "invalid EXC_RETURN"},
    {1u << 19, "NOCP", "no coprocessor"},
    {1u << 24, "UNALIGNED", "unaligned access"},
    {1u << 25, "DIVBYZERO", "division by zero"},
};

}  // namespace

// Registers are produced as whole words and narrow reads cut from them. A byte read at 0xE000ED29
// fetches the word at 0xE000ED28 and shifts it by 8, so a CFSR of 0x8200 reads as 0x82.
uint32_t Machine::ControlSpace::read(uint32_t offset, unsigned size)
{
    const uint32_t at = base_ + offset;
    const uint32_t word = machine_.readControl(at & ~3u);
    const uint32_t shifted = word >> (8 * (at & 3));
    return size >= 4 ? shifted : shifted & ((1u << (8 * size)) - 1);
}

void Machine::ControlSpace::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t at = base_ + offset;
    // A full word is handled apart because a shift by 32 is undefined. Writing the byte 0x02 at
    // 0xE000ED29 becomes a word write of 0x200 to CFSR, which clears PRECISERR alone.
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    // A narrow write touches only its bytes: the others are written as zero,
    // which sets and clears nothing in these registers.
    machine_.writeControl(at & ~3u, (value & mask) << (8 * (at & 3)));
}

// controlSpace_ owns the two models, since addPeripheral() keeps only pointers to them.
void Machine::mapControlSpace()
{
    controlSpace_.push_back(std::make_unique<ControlSpace>(*this, kSysTickBase));
    addPeripheral(kSysTickBase, 0x10, *controlSpace_.back());
    controlSpace_.push_back(std::make_unique<ControlSpace>(*this, kScbBase));
    addPeripheral(kScbBase, 0x40, *controlSpace_.back());
}

// Expects a word-aligned address, as ControlSpace passes it. Most values are worked out from the
// machine's state at the moment of the read, so there is no register copy to keep in step.
uint32_t Machine::readControl(uint32_t address)
{
    // Searches the whole stack, because an exception that another has preempted is still active.
    const auto activeBit = [this](unsigned number) {
        for (const ActiveException& e : active_)
            if (e.number == number) return true;
        return false;
    };
    switch (address) {
    case kSysTickBase:  // CTRL: enabled, interrupting, on the core clock
        return tickPeriod_ != 0 ? 7u : 4u;
    case kSysTickBase + 4:  // LOAD
        // The reload value is one less than the period in cycles: a tick every 72000 cycles reads
        // as 71999.
        return tickPeriod_ != 0 ? static_cast<uint32_t>(tickPeriod_ / kNsPerInstruction - 1) : 0;
    case kSysTickBase + 8: {  // VAL: cycles to the next tick
        if (tickPeriod_ == 0) return 0;
        for (const auto& [due, event] : events_.events()) {
            if (event.tag.owner != kSysTickOwner) continue;
            // The first SysTick event in the queue is the next tick. One already due reads as 0,
            // and the cap on the next line keeps the count within LOAD: a full period of 72000
            // cycles left reads as 71999.
            const uint64_t left = due > now() ? (due - now()) / kNsPerInstruction : 0;
            return static_cast<uint32_t>(std::min<uint64_t>(left, tickPeriod_ / kNsPerInstruction - 1));
        }
        return 0;
    }
    case kSysTickBase + 12: return kCalib;
    case kScbBase: return kCpuId;
    case kScbBase + 4: {  // ICSR
        uint32_t v = active_.empty() ? 0 : active_.back().number & 0x1FF;
        if (active_.size() <= 1) v |= 1u << 11;  // RETTOBASE
        // pending_ is ordered by number, so this field shows the lowest pending exception number.
        if (!pending_.empty()) v |= (*pending_.begin() & 0x1FF) << 12;
        for (unsigned n : pending_) {
            if (n >= EXC_EXTERNAL_0) v |= 1u << 22;  // ISRPENDING
            if (n == EXC_SYSTICK) v |= 1u << 26;     // PENDSTSET
            if (n == 14) v |= 1u << 28;              // PENDSVSET
            if (n == EXC_NMI) v |= 1u << 31;         // NMIPENDSET
        }
        return v;
    }
    case kScbBase + 8: return vectorTable_;
    case kScbBase + 12: return kAircrKeyStat;
    case kScbBase + 20: return kCcrStackAlign | (alignTrap_ ? kCcrUnalignTrap : 0);
    case kScbBase + 36: {  // SHCSR: the active and pending system handlers
        // The bits do not follow the exception numbers: the usage fault, number 6, is bit 3.
        uint32_t v = 0;
        if (activeBit(4)) v |= 1u << 0;
        if (activeBit(5)) v |= 1u << 1;
        if (activeBit(6)) v |= 1u << 3;
        if (activeBit(EXC_SVCALL)) v |= 1u << 7;
        if (activeBit(12)) v |= 1u << 8;
        if (activeBit(14)) v |= 1u << 10;
        if (activeBit(EXC_SYSTICK)) v |= 1u << 11;
        if (pending_.count(EXC_SVCALL) != 0) v |= 1u << 15;
        return v;
    }
    case kScbBase + 40: return faultStatus_.cfsr;
    case kScbBase + 44: return faultStatus_.hfsr;
    case kScbBase + 52: return faultStatus_.mmfar;
    case kScbBase + 56: return faultStatus_.bfar;
    default: return 0;  // SCR, SHPR1-3, DFSR, AFSR: nothing the panel uses
    }
}

void Machine::writeControl(uint32_t address, uint32_t value)
{
    switch (address) {
    case kScbBase + 4:  // ICSR: set or clear a pending system exception
        // Sets are handled before clears, so a write with both bits for PendSV or SysTick leaves
        // that exception not pending.
        if (value & (1u << 31)) pendException(EXC_NMI);
        if (value & (1u << 28)) pendException(14);
        if (value & (1u << 27)) pending_.erase(14);
        if (value & (1u << 26)) pendException(EXC_SYSTICK);
        if (value & (1u << 25)) pending_.erase(EXC_SYSTICK);
        break;
    // The table base is kept to 128-byte steps: 0x08004050 is stored as 0x08004000.
    case kScbBase + 8: vectorTable_ = value & ~0x7Fu; break;
    case kScbBase + 20: setUnalignedTrap((value & kCcrUnalignTrap) != 0); break;  // CCR: the rest is fixed
    case kScbBase + 40: faultStatus_.cfsr &= ~value; break;  // write 1 to clear
    case kScbBase + 44: faultStatus_.hfsr &= ~value; break;
    case kScbBase + 52: faultStatus_.mmfar = value; break;
    case kScbBase + 56: faultStatus_.bfar = value; break;
    default: break;  // SysTick belongs to the resident firmware; the rest holds nothing
    }
}

// Takes Unicorn's exception number, not the architecture's, and turns it into the status bits that
// a fault handler reads. Bits add up over several faults until the firmware clears them through
// writeControl().
void Machine::recordFault(uint32_t cpuException, uint32_t address)
{
    uint32_t cfsr = 0;
    switch (cpuException) {
    case 1: cfsr = 1u << 16; break;   // undefined instruction
    case 3: cfsr = 1u << 8; break;    // prefetch abort
    case 4:                            // data abort
        // PRECISERR with BFARVALID, 0x8200 together. This is the only case that uses the address,
        // so the valid bit is set only when BFAR has just been filled.
        cfsr = (1u << 9) | (1u << 15);
        faultStatus_.bfar = address;
        break;
    case 17: cfsr = 1u << 19; break;  // coprocessor
    case 18: cfsr = 1u << 17; break;  // invalid state
    case 22: cfsr = 1u << 24; break;  // unaligned
    case 7:                            // a breakpoint instruction with no debugger to take it
        faultStatus_.hfsr |= kHfsrDebugEvt;
        // Returns early so that DEBUGEVT is not joined by FORCED or a CFSR bit.
        return;
    default: break;
    }
    // A number without a case above adds nothing here but still sets FORCED below.
    faultStatus_.cfsr |= cfsr;
    // Configurable faults are disabled on the panel: each one escalates.
    faultStatus_.hfsr |= kHfsrForced;
}

// Gives an empty string when no known bit is set. For CFSR 0x8200 with FORCED the names come out
// as PRECISERR, BFARVALID, FORCED, each with its meaning in brackets.
std::string Machine::describeFaultStatus(const FaultStatus& status)
{
    std::string s;
    const auto add = [&s](const char* name, const char* meaning) {
        s += std::string(s.empty() ? "" : ", ") + name + " (" + meaning + ")";
    };
    for (const FaultBit& b : kCfsrBits)
        if (status.cfsr & b.bit) add(b.name, b.meaning);
    if (status.hfsr & (1u << 1)) add("VECTTBL", "bus fault on a vector read");
    if (status.hfsr & kHfsrForced) add("FORCED", "escalated to HardFault");
    if (status.hfsr & kHfsrDebugEvt) add("DEBUGEVT", "a breakpoint with no debugger");
    return s;
}

}  // namespace sim
