// Trap addresses of the host services, and breakpoints.
#include "machine_internal.h"

#include <algorithm>

namespace sim {

using namespace detail;


uint32_t Machine::addTrap(const std::string& name, TrapHandler handler, TrapKind kind)
{
    if (kind == TrapKind::Jump) throw std::logic_error("a jump trap needs its target (addJumpTrap)");
    // bx lr: the return of a service served inside the engine runs as code,
    // without a write of the PC (which would make the engine start afresh).
    const uint16_t ret[2] = {0x4770, 0xBF00};
    return placeTrap({name, std::move(handler), kind}, ret, sizeof ret);
}

uint32_t Machine::addJumpTrap(const std::string& name, TrapHandler handler, uint32_t target)
{
    // ldr.w pc, [pc, #0] and the word it loads: the target, in Thumb.
    const uint32_t thumb = target | 1;
    const uint16_t jump[4] = {0xF8DF, 0xF000, static_cast<uint16_t>(thumb), static_cast<uint16_t>(thumb >> 16)};
    return placeTrap({name, std::move(handler), TrapKind::Jump, target & ~1u}, jump, sizeof jump);
}

uint32_t Machine::placeTrap(Trap trap, const uint16_t* code, uint32_t bytes)
{
    if (nextTrap_ + bytes > kTrapPage + kPage) throw std::runtime_error("trap page full");
    const uint32_t address = nextTrap_;
    nextTrap_ += bytes;
    Trap& placed = traps_[address];
    placed = std::move(trap);
    trapSlots_.resize(kPage / 4);
    trapSlots_[(address - kTrapPage) / 4] = &placed;
    write(address, code, bytes);
    uc_ctl_remove_cache(uc_, address, address + bytes);
    return address | 1;
}

// From the block hook at a trap address. The handler sees the PC at the trap
// and moves it (returnFromService, a jump to a target); the engine goes on
// there. A Host trap, a handler that leaves the PC, a handler that throws,
// or a limit already reached stop the engine instead: the run loop takes over.
Machine::Trap* Machine::trapAt(uint32_t address) const
{
    const uint32_t slot = (address - kTrapPage) / 4;
    return (address & 3) == 0 && slot < trapSlots_.size() ? trapSlots_[slot] : nullptr;
}

void Machine::serveInEngine(uint32_t address)
{
    Trap* trap = trapAt(address);
    if (trap == nullptr || trap->kind == TrapKind::Host || executed_ >= limit_ ||
        (!breakpoints_.empty() && breakpoints_.count(address) != 0)) {
        stopBefore(address);
        return;
    }
    inHook_ = true;
    hookPc_ = address;
    hookPcWritten_ = false;
    hookReturn_ = false;
    hookPcIsLr_ = false;
    try {
        trap->handler();
    } catch (...) {
        hookError_ = std::current_exception();
    }
    inHook_ = false;
    if (hookError_ || (!hookPcWritten_ && trap->kind != TrapKind::Jump)) {
        stopBefore(hookPcWritten_ ? hookTarget() : address);
    } else if (hookReturn_ || !hookPcWritten_) {
        returningTrap_ = address;  // its bx lr, or its branch, runs uncounted
    }
}

const std::string& Machine::trapName(uint32_t address) const
{
    static const std::string none;
    auto it = traps_.find(address & ~1u);
    return it == traps_.end() ? none : it->second.name;
}

uint32_t Machine::arg(unsigned index) const
{
    if (index < 4) return reg(argumentRegister(index));
    return read32(reg(CpuReg::Sp) + 4 * (index - 4));
}

void Machine::args(std::span<uint32_t> out) const
{
    // The argument registers and SP where the stack holds more: one engine call.
    int regs[5] = {};
    uint32_t values[5] = {};
    const int inRegisters = static_cast<int>(std::min<size_t>(out.size(), 4));
    static constexpr int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    std::copy(kArgRegs, kArgRegs + inRegisters, regs);
    const bool stacked = out.size() > 4;
    if (stacked) regs[4] = UC_ARM_REG_SP;
    readRegs(regs, values, inRegisters + (stacked ? 1 : 0));
    std::copy(values, values + inRegisters, out.begin());
    if (stacked) read(values[4], &out[4], 4 * (out.size() - 4));
}

void Machine::returnFromService(uint32_t result)
{
    setReg(CpuReg::R0, result);
    returnFromService();
}

void Machine::returnFromService()
{
    haltAfterServiceStore();
    if (inHook_) {
        // The trap's own bx lr goes back (see addTrap).
        hookPcIsLr_ = true;
        hookPcWritten_ = true;
        hookReturn_ = true;
        return;
    }
    setPc(reg(CpuReg::Lr));
}

uint32_t Machine::hookTarget() const
{
    if (!hookPcIsLr_) return hookPc_;
    uint32_t lr = 0;
    uc_reg_read(uc_, UC_ARM_REG_LR, &lr);
    return lr & ~1u;
}

void Machine::addBreakpoint(uint32_t address, std::function<void()> fn)
{
    address &= ~1u;
    removeBreakpoint(address);
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::breakpoint), this, address, address),
          "breakpoint");
    breakpoints_[address] = std::move(fn);
    breakpointHooks_[address] = hook;
    // Code translated before has no call to the new hook.
    uc_ctl_remove_cache(uc_, address, address + 4);
}

void Machine::removeBreakpoint(uint32_t address)
{
    address &= ~1u;
    auto it = breakpointHooks_.find(address);
    if (it == breakpointHooks_.end()) return;
    uc_hook_del(uc_, it->second);
    breakpointHooks_.erase(it);
    breakpoints_.erase(address);
    uc_ctl_remove_cache(uc_, address, address + 4);
}

struct Machine::ProbeHook {
    static void call(uc_engine*, uint64_t address, uint32_t, void* data)
    {
        const auto* c = static_cast<const ProbeCall*>(data);
        c->probe(c->context, static_cast<uint32_t>(address));
    }
};

uint64_t Machine::addProbe(uint32_t begin, uint32_t end, Probe probe, void* context)
{
    probeCalls_.push_back(std::make_unique<ProbeCall>(ProbeCall{probe, context}));
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(ProbeHook::call), probeCalls_.back().get(),
                      begin & ~1u, end),
          "probe");
    // Code translated before has no call to the new hook.
    uc_ctl_remove_cache(uc_, begin & ~1u, end + 4);
    probes_[hook] = {begin & ~1u, end};
    return hook;
}

void Machine::removeProbe(uint64_t id)
{
    auto it = probes_.find(id);
    if (it == probes_.end()) return;
    uc_hook_del(uc_, id);
    uc_ctl_remove_cache(uc_, it->second.first, it->second.second + 4);
    probes_.erase(it);
}

}  // namespace sim
