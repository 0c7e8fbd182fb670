// The machine: the engine, the memory map, registers and the run loop.
#include "machine_internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace sim {

using namespace detail;

std::string Machine::engine()
{
    unsigned major = 0, minor = 0;
    const unsigned packed = uc_version(&major, &minor);
    return "Unicorn " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string((packed >> 8) & 0xFF);
}

Machine::Machine() : nextTrap_(kFirstTrap)
{
    // The register numbers and options of the headers hold for their own
    // release only; the loader could find another one's library.
    const unsigned loaded = uc_version(nullptr, nullptr) >> 8;
    if (loaded != (UC_API_MAJOR << 16 | UC_API_MINOR << 8 | UC_API_PATCH))
        throw std::runtime_error("the engine loaded is " + engine() + ", built against Unicorn " +
                                 std::to_string(UC_API_MAJOR) + "." + std::to_string(UC_API_MINOR) + "." +
                                 std::to_string(UC_API_PATCH));
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
#ifdef uc_ctl_tlb_mode
    // The CPU's own TLB enters the core's whole default memory map as
    // executable, and the engine then sends every store through its slow
    // path (a page that may hold code must be watched for writes). Filled
    // by the machine, only code regions are executable (tlbFill).
    check(uc_ctl_tlb_mode(uc_, UC_TLB_VIRTUAL), "tlb mode");
    uc_hook fill;
    check(uc_hook_add(uc_, &fill, UC_HOOK_TLB_FILL, reinterpret_cast<void*>(Hooks::tlbFill), this, 1, 0), "tlb hook");
#endif

    // Trap addresses and EXC_RETURN targets: the block hook stops before any
    // instruction there runs. (Unicorn's exit addresses are re-invalidated at
    // every start, and a fetch fault costs a fresh translation each time.)
    map(kTrapPage, kPage, MEM_READ | MEM_EXEC);
    map(kExcReturnPage, kPage, MEM_READ | MEM_EXEC);
    map(kStubPage, kPage, MEM_READ | MEM_EXEC);
    map(kStubLiteral, kPage, MEM_READ | MEM_WRITE);
    map(kMainStackTop - kMainStackSize, kMainStackSize, MEM_READ | MEM_WRITE);
    // clrex; ldr.w pc, [pc, #0]: the word at kStubLiteral.
    const uint16_t stub[4] = {0xF3BF, 0x8F2F, 0xF8DF, 0xF000};
    write(kClearExclusiveStub, stub, sizeof stub);
    addStateRegion(kMainStackTop - kMainStackSize, kMainStackSize);
    addStateRegion(kStubLiteral, kPage);
    blockLengths_.resize(kBlockLengths);
    mapControlSpace();

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::interrupt), this, 1, 0), "intr hook");
    hookInvalidAccesses();

    setReg(CpuReg::Sp, kMainStackTop);
    setReg(CpuReg::Xpsr, kThumb);
    setReg(CpuReg::Lr, kHostReturn | 1);
    setPc(kHostReturn);
}

Machine::~Machine()
{
    if (uc_ != nullptr) uc_close(uc_);
}


void Machine::map(uint32_t base, uint32_t size, unsigned protections)
{
    uint32_t prot = 0;
    if (protections & MEM_READ) prot |= UC_PROT_READ;
    if (protections & MEM_WRITE) prot |= UC_PROT_WRITE;
    if (protections & MEM_EXEC) prot |= UC_PROT_EXEC;
    // Zeroed by pages as they are first touched, as the engine's own would
    // be (a heap block could be filled at once); page-aligned.
    if (size == 0) throw std::runtime_error("cannot map " + hex(base) + "+" + hex(size) + ": " + uc_strerror(UC_ERR_ARG));
    // hostRegion()'s table holds a region's index in a byte.
    if (hostMemory_.size() >= 0xFF) throw std::runtime_error("cannot map " + hex(base) + ": too many regions");
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::runtime_error("cannot map " + hex(base) + "+" + hex(size) + ": out of memory");
    HostMemory::Store store(static_cast<uint8_t*>(pages), HostMemory::Unmap{size});
    uint8_t* bytes = store.get();
    const uc_err err = uc_mem_map_ptr(uc_, base, size, prot, bytes);
    if (err != UC_ERR_OK)
        throw std::runtime_error("cannot map " + hex(base) + "+" + hex(size) + ": " + uc_strerror(err));
    hostMemory_.push_back({base, size, (protections & MEM_EXEC) != 0, std::move(store), bytes});
    if (protections & MEM_EXEC) {
        executable_.emplace_back(base, size);
    } else if (protections & MEM_WRITE) {
        plainRam_.emplace_back(base, size);
        std::sort(plainRam_.begin(), plainRam_.end());
        hookInvalidAccesses();
    }
}

bool Machine::executable(uint32_t address) const
{
    for (const auto& [base, size] : executable_)
        if (address - base < size) return true;
    return false;
}

// One hook for each stretch of the address space between the plain RAM
// regions. An invalid access inside one can only be a fetch, which the run
// loop reports from the PC.
void Machine::hookInvalidAccesses()
{
    for (size_t hook : invalidHooks_) uc_hook_del(uc_, hook);
    invalidHooks_.clear();
    uint64_t from = 0;
    const auto add = [this](uint64_t begin, uint64_t end) {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::invalidMemory), this, begin,
                          end),
              "memory hook");
        invalidHooks_.push_back(hook);
    };
    for (const auto& [base, size] : plainRam_) {
        if (base > from) add(from, base - 1);
        from = uint64_t(base) + size;
    }
    if (from <= 0xFFFFFFFFu) add(from, 0xFFFFFFFFu);
}

void Machine::HostMemory::Unmap::operator()(uint8_t* p) const { ::munmap(p, size); }

const Machine::HostMemory* Machine::hostRegion(uint32_t address, size_t length) const
{
    // The region that last held a page, by the page's place in a small
    // table: the host's steps of a tick touch four regions in turn (the
    // image's data and code, the stack, the stub's literal).
    const auto holds = [this, address, length](size_t i) {
        if (i >= hostMemory_.size()) return false;
        const HostMemory& m = hostMemory_[i];
        return address - m.base < m.size && length <= m.size - (address - m.base);
    };
    uint8_t& last = regionOfPage_[(address / kPage) % regionOfPage_.size()];
    if (holds(last)) return &hostMemory_[last];
    for (size_t i = 0; i < hostMemory_.size(); ++i) {
        if (!holds(i)) continue;
        last = static_cast<uint8_t>(i);
        return &hostMemory_[i];
    }
    return nullptr;
}

bool Machine::tryRead(uint32_t address, void* data, size_t length) const
{
    if (length == 0) return true;
    if (uint64_t(address) + length > 0x100000000ull) return false;
    if (const HostMemory* m = hostRegion(address, length)) {
        std::memcpy(data, m->bytes + (address - m->base), length);
        return true;
    }
    return uc_mem_read(uc_, address, data, length) == UC_ERR_OK;
}

void Machine::read(uint32_t address, void* data, size_t length) const
{
    if (!tryRead(address, data, length))
        throw Fatal(Fatal::Kind::UnmappedAccess,
                    "host read of " + std::to_string(length) + " bytes at " + hex(address) + " outside mapped memory",
                    reg(CpuReg::Pc), address, "");
}

void Machine::write(uint32_t address, const void* data, size_t length)
{
    if (length == 0) return;
    // Memory that never holds code has no translations for a write to end.
    const HostMemory* m = uint64_t(address) + length > 0x100000000ull ? nullptr : hostRegion(address, length);
    if (m != nullptr && !m->code)
        std::memcpy(m->bytes + (address - m->base), data, length);
    else if (uint64_t(address) + length > 0x100000000ull || uc_mem_write(uc_, address, data, length) != UC_ERR_OK)
        throw Fatal(Fatal::Kind::UnmappedAccess,
                    "host write of " + std::to_string(length) + " bytes at " + hex(address) +
                        " outside mapped memory",
                    reg(CpuReg::Pc), address, "");
    if (!watchpoints_.empty()) onHostWrite(address, length);
}

uint32_t Machine::read32(uint32_t address) const
{
    uint8_t b[4];
    read(address, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t Machine::read16(uint32_t address) const
{
    uint8_t b[2];
    read(address, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint8_t Machine::read8(uint32_t address) const
{
    uint8_t b;
    read(address, &b, 1);
    return b;
}

void Machine::write32(uint32_t address, uint32_t value)
{
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    write(address, b, 4);
}

void Machine::write16(uint32_t address, uint16_t value)
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    write(address, b, 2);
}

void Machine::write8(uint32_t address, uint8_t value) { write(address, &value, 1); }

std::string Machine::readString(uint32_t address, size_t maxLength) const
{
    std::string s;
    for (size_t i = 0; i < maxLength; ++i) {
        uint8_t c;
        if (!tryRead(address + static_cast<uint32_t>(i), &c, 1) || c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}


namespace {

// The engine's number of each register, in CpuReg's order: the one table of them.
constexpr int kEngineRegs[kRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,        UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

}  // namespace

namespace {

bool sameRegisters(const Registers& a, const Registers& b)
{
    return std::equal(std::begin(a.r), std::end(a.r), std::begin(b.r)) && a.sp == b.sp && a.lr == b.lr &&
           a.pc == b.pc && a.xpsr == b.xpsr;
}

}  // namespace

uint32_t Machine::reg(CpuReg r) const
{
    if (r == CpuReg::Pc && inHook_) return hookTarget();
    if (knownValid_ && !inHook_) {
        const auto n = static_cast<unsigned>(r);
        if (n < 13) return known_.r[n];
        switch (r) {
        case CpuReg::Sp: return known_.sp;
        case CpuReg::Lr: return known_.lr;
        case CpuReg::Pc: return known_.pc;
        case CpuReg::Xpsr: return known_.xpsr;
        default: break;
        }
    }
    uint32_t v = 0;
    uc_reg_read(uc_, kEngineRegs[static_cast<unsigned>(r)], &v);
    // On its way through the stub the CPU is, as far as anyone can tell, at its target.
    if (r == CpuReg::Pc && stubArmed_ && v == kClearExclusiveStub) return stubTarget_;
    return v;
}

void Machine::setReg(CpuReg r, uint32_t value)
{
    const int ucRegister = kEngineRegs[static_cast<unsigned>(r)];
    knownValid_ = false;
    if (r == CpuReg::Pc) {
        stubArmed_ = false;
        if (inHook_) {
            hookPc_ = value & ~1u;
            hookPcIsLr_ = false;
            hookPcWritten_ = true;
            hookReturn_ = false;
        }
    }
    uc_reg_write(uc_, ucRegister, &value);
}

void Machine::jumpClearingExclusive(uint32_t target)
{
    write32(kStubLiteral, target | 1);
    setReg(CpuReg::Pc, kClearExclusiveStub | 1);
    stubArmed_ = true;
    stubTarget_ = target & ~1u;
}

void Machine::setPc(uint32_t address) { setReg(CpuReg::Pc, address | 1); }

uint32_t Machine::pc() const { return reg(CpuReg::Pc); }

constexpr int kMaxBatch = 32;

void Machine::readRegs(const int* regs, uint32_t* values, int count) const
{
    if (count > kMaxBatch) throw std::logic_error("a register batch of more than 32");
    void* pointers[kMaxBatch];
    for (int i = 0; i < count; ++i) pointers[i] = &values[i];
    uc_reg_read_batch(uc_, regs, pointers, count);
}

void Machine::writeRegs(const int* regs, const uint32_t* values, int count)
{
    if (count > kMaxBatch) throw std::logic_error("a register batch of more than 32");
    knownValid_ = false;
    void* pointers[kMaxBatch];
    for (int i = 0; i < count; ++i) pointers[i] = const_cast<uint32_t*>(&values[i]);
    uc_reg_write_batch(uc_, regs, pointers, count);
}

Registers Machine::registers() const
{
    if (knownValid_ && !inHook_) return known_;
    Registers r{};
    uint32_t values[17] = {};
    readRegs(kBatch, values, 17);
    std::copy(values, values + 13, r.r);
    r.sp = values[13];
    r.lr = values[14];
    r.xpsr = values[15];
    // As reg(CpuReg::Pc) gives it.
    r.pc = values[16];
    if (inHook_) {
        r.pc = hookPcIsLr_ ? r.lr & ~1u : hookPc_;
    } else {
        if (stubArmed_ && r.pc == kClearExclusiveStub) r.pc = stubTarget_;
        if (!inSlice_) {
            known_ = r;
            knownValid_ = true;
        }
    }
    return r;
}

void Machine::setRegisters(const Registers& r)
{
    if (inHook_) {
        // The PC goes through setReg(), which tells the hook it moved.
        uint32_t values[16];
        std::copy(r.r, r.r + 13, values);
        values[13] = r.sp;
        values[14] = r.lr;
        values[15] = r.xpsr | kThumb;
        writeRegs(kBatch, values, 16);
        setPc(r.pc);
        return;
    }
    uint32_t values[17];
    std::copy(r.r, r.r + 13, values);
    values[13] = r.sp;
    values[14] = r.lr;
    values[15] = r.xpsr | kThumb;
    values[16] = r.pc | 1;
    writeRegs(kBatch, values, 17);
    stubArmed_ = false;
    if (!inSlice_ && sameRegisters(r, known_)) {
        known_.xpsr |= kThumb;  // as written
        knownValid_ = true;
    }
}



void Machine::onBreakpoint(uint64_t address)
{
    const auto a = static_cast<uint32_t>(address);
    if (a == skipBreakpointAt_) {
        skipBreakpointAt_ = 0xFFFFFFFF;
        return;
    }
    breakpointHit_ = true;
    breakpointAddress_ = a;
    uc_emu_stop(uc_);
}

void Machine::onInterrupt(uint32_t number)
{
    if (number == kExcpExceptionExit && returnInEngine()) return;
    interrupted_ = true;
    interruptNumber_ = number;
    uc_emu_stop(uc_);
}

void Machine::onInvalidMemory(int type, uint64_t address, int)
{
    memoryFault_ = true;
    memoryFaultType_ = type;
    memoryFaultAddress_ = static_cast<uint32_t>(address);
}


void Machine::runToHostReturn()
{
    // What the host started runs to its end, whatever step() it is made from.
    runToHostReturnWithin(UINT64_MAX);
}

void Machine::runToHostReturnWithin(uint64_t stepEnd)
{
    const uint64_t outer = stepEnd_;
    stepEnd_ = stepEnd;
    try {
        runUntil(kHostReturn);
    } catch (...) {
        stepEnd_ = outer;
        throw;
    }
    stepEnd_ = outer;
}

void Machine::startCall(uint32_t address, uint32_t sp, const uint32_t (&args)[4])
{
    // r0-r3, sp and lr in one go, then the PC alone: inside the engine only
    // a write of the PC alone makes it leave the block it is in.
    static constexpr int kCallRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                         UC_ARM_REG_R3, UC_ARM_REG_SP, UC_ARM_REG_LR};
    const uint32_t values[6] = {args[0], args[1], args[2], args[3], sp, kHostReturn | 1};
    writeRegs(kCallRegs, values, 6);
    setPc(address);
}

uint32_t Machine::call(uint32_t address, std::span<const uint32_t> args)
{
    if (inHook_) throw std::logic_error("an in-engine trap handler called into the image");
    const Registers saved = registers();
    const bool idleDrain = idleLoop_ != nullptr && idleLoop_->inDrain && runs_ == 0;
    if (idleDrain) {
        idleRegs_ = saved;
        idleHandler_ = false;
    }
    uint32_t sp = saved.sp;
    if (args.size() > 4) {
        sp -= static_cast<uint32_t>(4 * (args.size() - 4));
        sp &= ~7u;
        for (size_t i = 4; i < args.size(); ++i) write32(sp + static_cast<uint32_t>(4 * (i - 4)), args[i]);
    } else {
        sp &= ~7u;
    }
    uint32_t inRegisters[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < args.size(); ++i) inRegisters[i] = args[i];
    startCall(address, sp, inRegisters);
    runToHostReturn();
    if (idleDrain && std::exchange(idleHandler_, false)) {
        idleLoop_->stoppedAfterTick = true;
        idleLoop_->tickAt = idleUntilNs_;
    }
    const uint32_t result = reg(CpuReg::R0);
    setRegisters(saved);
    return result;
}

void Machine::runUntil(uint32_t stopAt)
{
    if (inHook_) throw std::logic_error("an in-engine trap handler ran the CPU");
    const Underway run(*this, runs_);
    for (;;) {
        // A halt is where the CPU is, before any pending exception is taken.
        if (haltRequested_) serveHalt(stopAt);
        takePending();
        const uint32_t pc = reg(CpuReg::Pc);
        if (breakBeforeTrap(pc)) continue;
        if (pc == stopAt || executed_ >= stepEnd_) return;
        if (Trap* trap = trapAt(pc)) {
            struct Serving {
                const std::string*& slot;
                const std::string* outer;
                ~Serving() { slot = outer; }
            } serving{serving_, std::exchange(serving_, &trap->name)};
            trap->handler();
            if (trap->kind == TrapKind::Jump && reg(CpuReg::Pc) == pc) setPc(trap->target);
            // A step from the trap steps over its service.
            if (stepping_) {
                stepping_ = false;
                requestHalt(Debugger::Halt::Step);
            }
            continue;
        }
        if (isExcReturn(pc)) {
            returnFromException(pc | 1);
            continue;
        }
        if (pc == 0) fatal(Fatal::Kind::NullCall, nullCallReport());
        // The engine never runs the trap page: a jump there that no trap
        // owns would spin here for good.
        if ((pc & ~(kPage - 1)) == kTrapPage)
            fatal(Fatal::Kind::ProtectedAccess, "jump to " + hex(pc) + " in the resident firmware's trap page, where no service lies");
        // An exception was entered or a service returned: halt there first.
        if (haltRequested_) continue;
        if (!(stepping_ && stepItInHost())) runSlice();
        endItStep();
        if (stepping_) {
            stepping_ = false;
            requestHalt(Debugger::Halt::Step);
        }
        if (breakpointHit_) {
            breakpointHit_ = false;
            skipBreakpointAt_ = breakpointAddress_;
            if (auto it = breakpoints_.find(breakpointAddress_); it != breakpoints_.end()) {
                auto fn = it->second;
                fn();
            }
        }
        processDueEvents();
        checkStuck();
    }
}

uint64_t Machine::sliceLimit() const
{
    const uint64_t next = nextEventTime();
    uint64_t budget = stepping_ ? 1 : 5'000'000;
    if (next != UINT64_MAX) {
        const uint64_t t = now();
        budget = next <= t ? 1 : std::min<uint64_t>(budget, (next - t + kNsPerInstruction - 1) / kNsPerInstruction);
    }
    return std::min(executed_ + budget, stepEnd_);
}

void Machine::runSlice()
{
    limit_ = sliceLimit();
    uc_err err = UC_ERR_OK;
    for (;;) {
        interrupted_ = false;
        memoryFault_ = false;
        calloutError_.clear();
        uint32_t start = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &start);
        inSlice_ = true;
        knownValid_ = false;
        stoppedBefore_ = 0;
        err = uc_emu_start(uc_, start | 1, 0, 0, 0);
        inSlice_ = false;
        if (stoppedBefore_ != 0) {
            const uint32_t pc = stoppedBefore_ | 1;
            uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
        }
        settleBlock(interrupted_ || memoryFault_ || err != UC_ERR_OK);
        dropWornTails();
        if (alignmentChecks_ >= kAlignmentWindow) retireIdleAlignmentSites();
        const bool stoppedOtherwise = err != UC_ERR_OK || interrupted_ || memoryFault_ || breakpointHit_ ||
                                      !calloutError_.empty() || hookError_;
        if (!tailWanted_ || stoppedOtherwise) break;
        prepareTail();
    }
    tailWanted_ = false;
    skipBreakpointAt_ = 0xFFFFFFFF;
    if (stubArmed_) {
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        stubArmed_ = pc == kClearExclusiveStub;
    }
    if (hookError_) {
        const std::exception_ptr error = hookError_;
        hookError_ = nullptr;
        std::rethrow_exception(error);
    }

    if (calloutError_.empty() && pendInvalidState()) return;
    failOnSliceError(err);
    if (pendCpuException(err)) return;
    if (err != UC_ERR_OK) fatal(Fatal::Kind::UnmappedAccess, std::string("emulator stopped: ") + uc_strerror(err));
}

}  // namespace sim
