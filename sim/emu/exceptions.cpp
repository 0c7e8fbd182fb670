// Exception entry and return, and which pending exception may be taken.
#include "machine_internal.h"

namespace sim {

using namespace detail;

namespace {

const char* exceptionName(unsigned n)
{
    switch (n) {
    case EXC_NMI: return "NMI";
    case EXC_HARD_FAULT: return "HardFault";
    case 4: return "MemManage";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case EXC_SVCALL: return "SVCall";
    case 12: return "DebugMonitor";
    case 14: return "PendSV";
    case EXC_SYSTICK: return "SysTick";
    default: return "external interrupt";
    }
}

}  // namespace

namespace detail {

std::string describeException(unsigned n)
{
    if (n >= EXC_EXTERNAL_0) return "external interrupt " + std::to_string(n - EXC_EXTERNAL_0);
    return std::string(exceptionName(n)) + " (exception " + std::to_string(n) + ")";
}

std::string cpuExceptionName(uint32_t number)
{
    switch (number) {
    case 1: return "undefined instruction";
    case 2: return "SVC instruction";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 7: return "breakpoint instruction";
    case 17: return "coprocessor instruction";
    case 18: return "invalid state (branch to a non-Thumb address)";
    case 22: return "unaligned access";
    default: return "CPU exception " + std::to_string(number);
    }
}

}  // namespace detail


void Machine::pendException(unsigned number)
{
    pending_.insert(number);
    endSliceAtNextInstruction();
}

bool Machine::deliverable(unsigned number) const { return deliverable(number, reg(CpuReg::Primask)); }

bool Machine::deliverable(unsigned number, uint32_t primask) const
{
    const bool fault = number == EXC_NMI || number == EXC_HARD_FAULT;
    if (!fault && (primask & 1) != 0) return false;
    // A debugger's step holds back what comes from outside the instruction stream.
    if (interruptsHeld_ && (number == EXC_SYSTICK || number == 14 || number >= EXC_EXTERNAL_0)) return false;
    if (active_.empty()) return true;
    const unsigned current = active_.back().number;
    if (number == EXC_NMI) return current != EXC_NMI;
    if (number == EXC_HARD_FAULT) return current != EXC_NMI && current != EXC_HARD_FAULT;
    return false;
}

bool Machine::takePending(const Registers* now)
{
    if (pending_.empty()) return false;
    const uint32_t primask = reg(CpuReg::Primask);
    for (unsigned number : pending_) {
        if (!deliverable(number, primask)) continue;
        pending_.erase(number);
        enterException(number, now);
        return true;
    }
    return false;
}

void Machine::deliverFromHost()
{
    while (!pending_.empty()) {
        bool any = false;
        const uint32_t primask = reg(CpuReg::Primask);
        for (unsigned number : pending_) any = any || deliverable(number, primask);
        if (!any) return;
        // The exception returns to the host, which then puts back the state
        // the CPU had (the idle loop, or the image waiting in a service).
        // Inside a service that the image called, the frame shows the call
        // returning to the image, so that a debugger unwinds through it to
        // the image's frames; the return itself goes to the host.
        const Registers saved = registers();
        const bool inService = traps_.count(saved.pc & ~1u) != 0 && (saved.lr & ~(kPage - 1)) != kTrapPage &&
                               !isExcReturn(saved.lr) && (saved.lr & ~1u) != 0;
        takePendingFromHost(saved, inService ? saved.lr : kHostReturn);
        runToHostReturn();
        setRegisters(saved);
    }
}

void Machine::takePendingFromHost(const Registers& saved, uint32_t shown)
{
    setPc(shown);
    // The same registers, at that PC (setPc() sets the Thumb bit).
    Registers now = saved;
    now.pc = shown & ~1u;
    now.xpsr |= kThumb;
    frameToHost_ = true;
    takePending(&now);
    frameToHost_ = false;
}

void Machine::enterException(unsigned number, const Registers* now)
{
    const uint32_t vector = read32(vectorTable_ + 4 * number);
    if ((vector & 1) == 0 || vector == 1)
        fatal(Fatal::Kind::BadVector, describeException(number) + ": vector word " + std::to_string(number) + " is " +
                                         hex(vector) + ", not a Thumb handler address");
    const Registers r = now != nullptr ? *now : registers();
    uint32_t sp = r.sp;
    uint32_t xpsr = r.xpsr;
    if (sp & 4) {
        sp -= 4;
        xpsr |= kStackAligned;
    }
    sp -= 32;
    const uint32_t frame[8] = {r.r[0], r.r[1], r.r[2], r.r[3], r.r[12], r.lr, r.pc, xpsr};
    write(sp, frame, sizeof frame);
    static constexpr int kEntryRegs[4] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t values[4] = {sp, active_.empty() ? kExcReturnThread : kExcReturnHandler, kThumb | number,
                                kClearExclusiveStub | 1};
    auto cause = causes_.find(number);
    active_.push_back({number, sp, cause == causes_.end() ? "" : cause->second, std::exchange(frameToHost_, false)});
    if (cause != causes_.end()) causes_.erase(cause);
    if (writeRegsAndJump(kEntryRegs, values, 4, vector)) return;
    observer_->exceptionEntered(number);
    jumpClearingExclusive(vector);
}

// The registers of an exception's entry or return, the last of them the PC
// (set to the stub that clears the exclusive monitor), and the jump on to
// `target`: with no observer, in one engine call, and true. An observer
// sees the frame made or popped before the PC moves: the PC is left to the
// caller's jumpClearingExclusive(), and false.
bool Machine::writeRegsAndJump(const int* regs, const uint32_t* values, int count, uint32_t target)
{
    if (observer_ != nullptr) {
        writeRegs(regs, values, count - 1);
        return false;
    }
    write32(kStubLiteral, target | 1);
    writeRegs(regs, values, count);
    stubArmed_ = true;
    stubTarget_ = target & ~1u;
    return true;
}

void Machine::returnFromException(uint32_t excReturn)
{
    if (active_.empty())
        fatal(Fatal::Kind::BadExceptionReturn, "branch to EXC_RETURN value " + hex(excReturn) + " in thread mode");
    const bool toThread = excReturn == kExcReturnThread;
    if (toThread != (active_.size() == 1))
        fatal(Fatal::Kind::BadExceptionReturn, "EXC_RETURN value " + hex(excReturn) + " does not match the " +
                                                  std::to_string(active_.size()) + " active exception(s)");
    uint32_t frame[8];
    uint32_t sp = reg(CpuReg::Sp);
    read(sp, frame, sizeof frame);
    sp += 32;
    if (frame[7] & kStackAligned) sp += 4;
    const unsigned number = active_.back().number;
    const bool toHost = active_.back().toHost;
    active_.pop_back();
    const uint32_t target = toHost ? kHostReturn : frame[6];
    static constexpr int kReturnRegs[9] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
                                           UC_ARM_REG_LR,  UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t values[9] = {frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], sp,
                                (frame[7] & ~kStackAligned) | kThumb, kClearExclusiveStub | 1};
    if (writeRegsAndJump(kReturnRegs, values, 9, target)) return;
    observer_->exceptionReturned(number);
    jumpClearingExclusive(target);
}


// From the interrupt hook at a branch to an EXC_RETURN value: a well-formed
// return is made there and the engine goes on (stopping at the next block
// when a pending exception chains on); anything else is left to the run loop.
bool Machine::returnInEngine()
{
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    const uint32_t excReturn = pc | 1;
    if (active_.empty() || (excReturn != kExcReturnThread && excReturn != kExcReturnHandler) ||
        (excReturn == kExcReturnThread) != (active_.size() == 1))
        return false;
    uint32_t frame[8];
    // A return to address 0 is reported by the run loop as a call through a null slot.
    if (!tryRead(reg(CpuReg::Sp), frame, sizeof frame) || (frame[6] & ~1u) == 0) return false;
    returnFromException(excReturn);
    const uint32_t primask = pending_.empty() ? 0 : reg(CpuReg::Primask);
    for (unsigned number : pending_) {
        if (deliverable(number, primask)) {
            endSliceAtNextInstruction();
            break;
        }
    }
    return true;
}

// Unicorn reports SVC and the faults that the panel escalates as CPU
// exceptions; they become pending here and are taken before the next slice.
bool Machine::pendCpuException(int ucError)
{
    if (interrupted_) {
        if (interruptNumber_ == kExcpExceptionExit) return true;  // PC holds the EXC_RETURN target
        const unsigned number = interruptNumber_ == kExcpSwi ? EXC_SVCALL : EXC_HARD_FAULT;
        const uint32_t pc = reg(CpuReg::Pc);
        if (interruptNumber_ == 1 && (reg(CpuReg::Xpsr) & kThumb) == 0) interruptNumber_ = 18;  // as below
        // A blx through a slot that holds 0 faults fetching at address 0.
        // Configurable faults are disabled on the panel: they escalate to HardFault.
        if (number == EXC_HARD_FAULT) recordFault(interruptNumber_, memoryFaultAddress_);
        if (number == EXC_HARD_FAULT && (pc & ~1u) == 0) fatal(Fatal::Kind::NullCall, nullCallReport());
        const std::string in = symbol(pc);
        const std::string of = interruptNumber_ == kExcpUnaligned ? " of " + hex(memoryFaultAddress_) : "";
        causes_[number] =
            cpuExceptionName(interruptNumber_) + of + " at " + hex(pc) + (in.empty() ? "" : " in " + in);
        pendException(number);
        return true;
    }
    if (ucError == UC_ERR_INSN_INVALID) {
        // The engine calls a branch to an address without the Thumb bit an
        // undefined instruction there; the core, an invalid state.
        const uint32_t cpuException = (reg(CpuReg::Xpsr) & kThumb) == 0 ? 18 : 1;
        recordFault(cpuException, 0);
        // A blx through a slot that holds 0 lands here at address 0.
        if ((reg(CpuReg::Pc) & ~1u) == 0) fatal(Fatal::Kind::NullCall, nullCallReport());
        const std::string in = symbol(reg(CpuReg::Pc));
        causes_[EXC_HARD_FAULT] =
            cpuExceptionName(cpuException) + " at " + hex(reg(CpuReg::Pc)) + (in.empty() ? "" : " in " + in);
        pendException(EXC_HARD_FAULT);
        return true;
    }
    return false;
}

// A BX or BLX to an even address (a null slot's 0, above all) clears the
// Thumb bit, and the Cortex-M3 faults (INVSTATE, escalated to HardFault) at
// the next instruction, before it fetches anything there. With its CPU TLB
// the engine raises that fault itself; with the machine's own TLB
// (machine.cpp) it may stop at the target first, or report its failed
// fetch: the same fault is made of either here.
bool Machine::pendInvalidState()
{
    if ((reg(CpuReg::Xpsr) & kThumb) != 0) return false;
    const uint32_t pc = reg(CpuReg::Pc);
    recordFault(18, 0);
    if (pc == 0) fatal(Fatal::Kind::NullCall, nullCallReport());
    const std::string in = symbol(pc);
    causes_[EXC_HARD_FAULT] = cpuExceptionName(18) + " at " + hex(pc) + (in.empty() ? "" : " in " + in);
    pendException(EXC_HARD_FAULT);
    return true;
}

std::vector<unsigned> Machine::activeExceptions() const
{
    std::vector<unsigned> numbers;
    for (const ActiveException& e : active_) numbers.push_back(e.number);
    return numbers;
}

}  // namespace sim
