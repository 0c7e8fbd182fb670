// Debugging: halts at instruction boundaries of the image, single steps,
// data watchpoints, and host accesses on behalf of a debugger.
#include "machine_internal.h"

#include <algorithm>
#include <utility>

namespace sim {

using namespace detail;

struct Machine::DebugHooks {
    static void access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self)
    {
        static_cast<Machine*>(self)->onWatchedAccess(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                                     type == UC_MEM_WRITE);
    }
};

void Machine::requestHalt(Debugger::Halt why)
{
    if (debugger_ == nullptr || haltRequested_) return;
    haltRequested_ = true;
    haltReason_ = why;
    endSliceAtNextInstruction();
}

void Machine::serveHalt(uint32_t stopAt)
{
    const uint32_t pc = reg(CpuReg::Pc);
    // Not yet in the image: the halt waits for its next instruction, unless
    // a breakpoint on the trap page asked for it there, or a step returned
    // to the host (the end of an interrupt of the idle panel, of a call).
    // (Not inside a service: the image waits in it, and the step ends where it returns.)
    const bool steppedToHost = pc == kHostReturn && haltReason_ == Debugger::Halt::Step && serving_ == nullptr;
    if (pc != trapBreakpointPassed_ && !steppedToHost &&
        (pc == stopAt || pc == 0 || isExcReturn(pc) || (pc & ~(kPage - 1)) == kTrapPage))
        return;
    haltRequested_ = false;
    interruptsHeld_ = false;
    if (debugger_ == nullptr) return;
    debugger_->halted(haltReason_, watchedAccess_);
    // Pacing goes on from here: the time spent halted is not caught up.
    if (pacer_.on()) setRealtime(true);
}

// The engine never executes the trap page (services run on the host, the
// return to the host ends the run), so its breakpoints are looked at here:
// once per arrival, before the service runs or the host takes over.
bool Machine::breakBeforeTrap(uint32_t pc)
{
    if (breakpoints_.empty() || (pc & ~(kPage - 1)) != kTrapPage) {
        trapBreakpointPassed_ = 0xFFFFFFFF;
        return false;
    }
    if (pc == trapBreakpointPassed_) {
        trapBreakpointPassed_ = 0xFFFFFFFF;
        return false;
    }
    const auto it = breakpoints_.find(pc);
    if (it == breakpoints_.end()) return false;
    trapBreakpointPassed_ = pc;
    const auto fn = it->second;
    fn();
    return true;
}

int Machine::addWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes)
{
    if (length == 0 || (!reads && !writes)) throw std::invalid_argument("watchpoint of no bytes or no access");
    // Unicorn checks the hook's range against the first byte of an access:
    // start early enough for a word access that ends in the range.
    const uint64_t begin = address >= 3 ? address - 3 : 0;
    const uint64_t end = uint64_t(address) + length - 1;
    const int types = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(DebugHooks::access), this, begin, end), "watchpoint");
    // A watched access halts right after its instruction: counted per
    // instruction, the slice ends there (per block, only at the block's end).
    if (watchpoints_.empty()) {
        countingUnwatched_ = counting_;
        useCountHook(Counting::PerInstruction);
    }
    const int id = nextWatchpoint_++;
    watchpoints_[id] = {address, length, reads, writes, hook};
    forgetTranslations();
    return id;
}

void Machine::removeWatchpoint(int id)
{
    auto it = watchpoints_.find(id);
    if (it == watchpoints_.end()) return;
    uc_hook_del(uc_, it->second.hook);
    if (serviceStore_ && serviceStore_->address - it->second.address < it->second.length) serviceStore_.reset();
    watchpoints_.erase(it);
    if (watchpoints_.empty()) useCountHook(countingUnwatched_);
    forgetTranslations();
}

// Code translated before a hook came or went calls the hooks it knew of;
// dropping the translations of every executable region makes it look again.
// A flush of the whole cache would clear all of the engine's code buffer
// (1 GiB): seconds the first time, as its pages are first touched, which
// outlasts GDB's wait for the answer to the packet that set a watchpoint.
void Machine::forgetTranslations()
{
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc_, &regions, &count) != UC_ERR_OK) return;
    for (uint32_t i = 0; i < count; ++i)
        if (regions[i].perms & UC_PROT_EXEC) uc_ctl_remove_cache(uc_, regions[i].begin, regions[i].end + 1);
    uc_free(regions);
}

void Machine::onWatchedAccess(uint32_t address, unsigned size, bool write)
{
    if (!inSlice_ || haltRequested_) return;
    for (const auto& [id, w] : watchpoints_) {
        if (!(write ? w.writes : w.reads)) continue;
        if (uint64_t(address) + size <= w.address || address >= uint64_t(w.address) + w.length) continue;
        watchedAccess_ = {std::max(address, w.address), write};
        requestHalt(Debugger::Halt::Watchpoint);
        return;
    }
}

// A service's store (a reply, a flash read) is the resident firmware's, as
// on the chip: it halts too, once the service has returned. Not before: the
// ticks that the service lets run meanwhile are not where the store was.
void Machine::onHostWrite(uint32_t address, size_t length)
{
    if (haltRequested_ || serviceStore_) return;
    for (const auto& [id, w] : watchpoints_) {
        if (!w.writes || uint64_t(address) + length <= w.address || address >= uint64_t(w.address) + w.length)
            continue;
        const Debugger::Access access{std::max(address, w.address), true};
        if ((reg(CpuReg::Pc) & ~(kPage - 1)) == kTrapPage) {
            serviceStore_ = access;
        } else {
            watchedAccess_ = access;
            requestHalt(Debugger::Halt::Watchpoint);
        }
        return;
    }
}

void Machine::haltAfterServiceStore()
{
    if (!serviceStore_) return;
    watchedAccess_ = *serviceStore_;
    serviceStore_.reset();
    requestHalt(Debugger::Halt::Watchpoint);
}

// Peripheral registers in the widest aligned pieces (4, 2 or 1 bytes), each
// inside one model's range.
bool Machine::peripheralAccess(uint32_t address, uint8_t* data, size_t length, bool write)
{
    size_t done = 0;
    while (done < length) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        unsigned size = 4;
        while (size > 1 && (at % size != 0 || length - done < size)) size /= 2;
        const Region* region = nullptr;
        for (const Region& r : regions_)
            if (at >= r.base && at - r.base + size <= r.size) region = &r;
        if (region == nullptr) return false;
        try {
            if (write) {
                uint32_t v = 0;
                for (unsigned i = 0; i < size; ++i) v |= uint32_t(data[done + i]) << (8 * i);
                region->model->write(at - region->base, size, v);
            } else {
                const uint32_t v = region->model->read(at - region->base, size);
                for (unsigned i = 0; i < size; ++i) data[done + i] = static_cast<uint8_t>(v >> (8 * i));
            }
        } catch (const std::exception&) {
            return false;
        }
        done += size;
    }
    return true;
}

bool Machine::debugRead(uint32_t address, void* data, size_t length)
{
    if (uint64_t(address) + length > 0x100000000ull) return false;
    auto* bytes = static_cast<uint8_t*>(data);
    // Page by page: memory through the engine, peripherals through their models.
    for (size_t done = 0; done < length;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const size_t piece = std::min<size_t>(length - done, kPage - (at & (kPage - 1)));
        const bool ok = mmioPages_.count(at & ~(kPage - 1)) != 0 ? peripheralAccess(at, bytes + done, piece, false)
                                                                  : uc_mem_read(uc_, at, bytes + done, piece) == UC_ERR_OK;
        if (!ok) return false;
        done += piece;
    }
    return true;
}

bool Machine::debugWrite(uint32_t address, const void* data, size_t length)
{
    if (uint64_t(address) + length > 0x100000000ull) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // All or nothing: every piece is checked before the first is written, so
    // that a write running off the end of a region changes nothing.
    for (size_t done = 0; done < length;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const size_t piece = std::min<size_t>(length - done, kPage - (at & (kPage - 1)));
        if (mmioPages_.count(at & ~(kPage - 1)) != 0) {
            for (size_t inner = 0; inner < piece;) {
                const uint32_t where = at + static_cast<uint32_t>(inner);
                unsigned size = 4;
                while (size > 1 && (where % size != 0 || piece - inner < size)) size /= 2;
                bool claimed = false;
                for (const Region& r : regions_)
                    if (where >= r.base && where - r.base + size <= r.size) claimed = true;
                if (!claimed) return false;
                inner += size;
            }
        } else {
            // The engine writes read-only pages for the host; only a page
            // that is not mapped fails, as its read does.
            std::vector<uint8_t> scratch(piece);
            if (uc_mem_read(uc_, at, scratch.data(), piece) != UC_ERR_OK) return false;
        }
        done += piece;
    }
    for (size_t done = 0; done < length;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const size_t piece = std::min<size_t>(length - done, kPage - (at & (kPage - 1)));
        if (mmioPages_.count(at & ~(kPage - 1)) != 0) {
            std::vector<uint8_t> copy(bytes + done, bytes + done + piece);
            if (!peripheralAccess(at, copy.data(), piece, true)) return false;
        } else {
            if (uc_mem_write(uc_, at, bytes + done, piece) != UC_ERR_OK) return false;
            // Code written by the debugger runs as written, and is counted afresh.
            uc_ctl_remove_cache(uc_, at, at + piece);
            std::fill(blockLengths_.begin(), blockLengths_.end(), BlockLength{});
        }
        done += piece;
    }
    return true;
}

namespace {

// The ARM condition `cond` on the flags NZCV (bits 3..0 of `flags`).
bool conditionPasses(uint32_t cond, uint32_t flags)
{
    const bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
    bool result = true;
    switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = !z && n == v; break;
    default: return true;  // AL
    }
    return (cond & 1) != 0 ? !result : result;
}

}  // namespace

// The engine runs an IT instruction and the instructions of its block whose
// condition fails without hooking the skipped ones, so a one-instruction
// slice there would pass over several. The host does them: IT sets the
// IT state, a skipped instruction advances the PC and the state.
bool Machine::stepItInHost()
{
    const uint32_t pc = reg(CpuReg::Pc) & ~1u;
    uint16_t insn = 0;
    if (executed_ >= stepEnd_ || !tryRead(pc, &insn, 2)) return false;
    uint32_t xpsr = reg(CpuReg::Xpsr);
    uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
    uint32_t length = 2;
    const auto advanced = [](uint32_t state) { return (state & 7) == 0 ? 0 : (state & 0xE0) | ((state << 1) & 0x1F); };
    if (it == 0) {
        if ((insn & 0xFF00) != 0xBF00 || (insn & 0xF) == 0) return false;
        it = insn & 0xFF;
    } else if (conditionPasses(it >> 4, xpsr >> 28)) {
        // The engine runs it, as the last of its block, so that it stops
        // before the next one even when that one is skipped; the state
        // after it is put right once it has run (endItStep).
        itStepFrom_ = pc;
        itStepState_ = advanced(it);
        const uint32_t last = (it & 0xF0) | 0x08;
        setReg(CpuReg::Xpsr, (xpsr & ~0x0600FC00u) | ((last & 3) << 25) | ((last & 0xFC) << 8));
        return false;
    } else {
        length = isWide(insn) ? 4 : 2;
        it = advanced(it);
    }
    xpsr = (xpsr & ~0x0600FC00u) | ((it & 3) << 25) | ((it & 0xFC) << 8);
    setReg(CpuReg::Xpsr, xpsr);
    setPc(pc + length);
    if (observer_ != nullptr) observer_->blockStarted(pc, 1);
    ++executed_;
    return true;
}

void Machine::endItStep()
{
    if (itStepFrom_ == 0) return;
    const uint32_t from = std::exchange(itStepFrom_, 0);
    uint16_t insn = 0;
    const uint32_t pc = reg(CpuReg::Pc) & ~1u;
    // Only where it ran and went on to the next instruction (not a branch
    // out of the block, which leaves the block's state behind anyway).
    if (!tryRead(from, &insn, 2) || pc != from + (isWide(insn) ? 4 : 2)) return;
    const uint32_t xpsr = reg(CpuReg::Xpsr);
    const uint32_t it = itStepState_;
    setReg(CpuReg::Xpsr, (xpsr & ~0x0600FC00u) | ((it & 3) << 25) | ((it & 0xFC) << 8));
}

std::vector<Machine::MemoryRegion> Machine::memoryRegions() const
{
    std::vector<MemoryRegion> out;
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc_, &regions, &count) != UC_ERR_OK) return out;
    for (uint32_t i = 0; i < count; ++i) {
        const auto base = static_cast<uint32_t>(regions[i].begin);
        const auto size = static_cast<uint32_t>(regions[i].end - regions[i].begin + 1);
        const bool device = mmioPages_.count(base & ~(kPage - 1)) != 0;
        unsigned prot = 0;
        if (regions[i].perms & UC_PROT_READ) prot |= MEM_READ;
        if (regions[i].perms & UC_PROT_WRITE) prot |= MEM_WRITE;
        if (regions[i].perms & UC_PROT_EXEC) prot |= MEM_EXEC;
        out.push_back({base, size, device ? unsigned(MEM_READ | MEM_WRITE) : prot, device});
    }
    uc_free(regions);
    std::sort(out.begin(), out.end(), [](const MemoryRegion& a, const MemoryRegion& b) { return a.base < b.base; });
    return out;
}

}  // namespace sim
