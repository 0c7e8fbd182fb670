// The host's idle loop inside the engine: from the block hook at the host's
// return address, where a drain (or a tick's handler) that the host called
// comes back, the next step of the loop is made in place, as the host would
// make it, while nothing but the next tick stands in its way.
//
// The host's loop, each tick (Panel::runFor):
//   drain:  call(slot): registers saved, r0-r3 = 0, lr = the host's return;
//           at its return the registers restored;
//   idle:   to the next tick; the tick's event pends SysTick; the exception
//           is taken from the idle CPU (its frame returning to the host) and
//           runs; at its return the registers restored; the idle ends.
// Every check comes before the first change: a step either happens whole,
// with the same registers, memory, counts and times, or the engine stops
// and the host makes it.
#include "machine_internal.h"

#include <algorithm>
#include <iterator>

namespace sim {

using namespace detail;

bool Machine::continueIdleLoop()
{
    IdleLoop& loop = *idleLoop_;
    // Only the host's own drain call, with nothing else under way, and
    // nothing that the run loop would do before the call returns: an event
    // due, an exception pending, a halt, a step, a debugger's poll.
    if (!loop.inDrain || runs_ != 1 || idles_ != 0 || serving_ != nullptr || !active_.empty() || !pending_.empty())
        return false;
    if ((debugger_ != nullptr && !debugger_->quiet()) || observer_ != nullptr || haltRequested_ || stepping_ ||
        yielded_ || interruptsHeld_ || pacer_.on() || !breakpoints_.empty() || hookError_ || !calloutError_.empty() ||
        stepEnd_ != UINT64_MAX || counting_ != Counting::PerBlock || alignTrapChanged_)
        return false;
    const uint64_t t = now();
    const EventQueue::Events& events = events_.events();
    if (events.empty() || events.begin()->first <= t || t >= loop.endNs) return false;

    if (idleHandler_) {
        // A tick's handler came back: its idle ends, and the loop drains.
        uint32_t slot = 0;
        if (!tryRead(loop.drainSlot, &slot, 4) || slot == 0) return false;
        // The image's drain, or a trap before it (a resident trampoline),
        // served in the engine as the run loop would serve it.
        const uint32_t target = slot & ~1u;
        if (target == kHostReturn || isExcReturn(target) ||
            ((target & ~(kPage - 1)) == kTrapPage && trapAt(target) == nullptr))
            return false;

        // The host restores the idle registers, then starts the call: of
        // the first, only what the call leaves is written (r4-r12, xPSR).
        static constexpr int kKept[10] = {UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,
                                          UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_XPSR};
        uint32_t kept[10];
        std::copy(idleRegs_.r + 4, idleRegs_.r + 13, kept);
        kept[9] = idleRegs_.xpsr | kThumb;
        writeRegs(kKept, kept, 10);
        if (idleUntilNs_ > t) extraNs_ += idleUntilNs_ - t;
        *loop.drainedAt = ticks_;
        startCall(slot, idleRegs_.sp & ~7u, {0, 0, 0, 0});
        idleHandler_ = false;
    } else {
        // A drain came back: the idle runs to the next tick, which must be
        // the next event and alone at its time, and its handler is entered.
        if ((idleRegs_.pc & ~1u) != kHostReturn) return false;
        const uint64_t boundary = (t / loop.periodNs + 1) * loop.periodNs;
        const uint64_t until = std::min(boundary, loop.endNs);
        const auto tick = events.begin();
        if (tick->second.id != tickEvent_ || tick->first > until) return false;
        if (const auto after = std::next(tick); after != events.end() && after->first <= tick->first) return false;
        uint32_t vector = 0;
        if (!tryRead(vectorTable_ + 4 * EXC_SYSTICK, &vector, 4) || (vector & 1) == 0 || vector == 1) return false;
        if (((vector & ~1u) & ~(kPage - 1)) == kTrapPage || isExcReturn(vector | 1)) return false;
        if (!deliverable(EXC_SYSTICK, reg(CpuReg::Primask))) return false;
        // The frame goes below the idle SP (aligned to 8): into plain memory.
        const uint32_t frame = ((idleRegs_.sp & 4) != 0 ? idleRegs_.sp - 4 : idleRegs_.sp) - 32;
        const HostMemory* stack = hostRegion(frame, 32);
        if (stack == nullptr || stack->code) return false;

        // The host restores the idle registers, then the tick's exception
        // is taken: its entry writes SP, LR, xPSR and the PC (the PC alone
        // first, at the host's return, where the idle CPU stands), so of the
        // first only r0-r12 are written. Nothing before the entry can fail
        // or look at those four: the vector, the mask and the frame's
        // memory are checked above, the tick's event reads no register, and
        // SysTick is the one exception pending.
        writeRegs(kBatch, idleRegs_.r, 13);
        if (tick->first > t) extraNs_ += tick->first - t;
        // The tick: SysTick pends. The debugger's poll, which has nothing
        // to do, waits for the next step.
        runDueEvents();
        // (Its write of the PC alone makes the engine leave this block.)
        takePendingFromHost(idleRegs_, kHostReturn);
        idleHandler_ = true;
        idleUntilNs_ = until;
    }
    // The slice as the run loop would start it here.
    limit_ = sliceLimit();
    return true;
}

}  // namespace sim
