#include "machine.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kThumb = 0x01000000;       // xPSR T bit
constexpr uint32_t kStackAligned = 1u << 9;   // stacked xPSR: 4 bytes of padding
constexpr uint16_t kBranchToSelf = 0xE7FE;    // b .
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kFirstTrap = kTrapPage + 0x20;
constexpr uint32_t kExcpExceptionExit = 8;    // Unicorn's number for a branch to EXC_RETURN
constexpr uint32_t kExcpSwi = 2;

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

int64_t wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const int kCoreRegs[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                           UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

void codeHook(uc_engine*, uint64_t address, uint32_t, void* self)
{
    static_cast<Machine*>(self)->onInstruction(static_cast<uint32_t>(address));
}

void breakpointHook(uc_engine*, uint64_t address, uint32_t, void* self)
{
    static_cast<Machine*>(self)->onBreakpoint(address);
}

void interruptHook(uc_engine*, uint32_t number, void* self) { static_cast<Machine*>(self)->onInterrupt(number); }

bool invalidMemoryHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self)
{
    static_cast<Machine*>(self)->onInvalidMemory(type, address, size);
    return false;
}

uint64_t mmioRead(uc_engine*, uint64_t offset, unsigned size, void* page)
{
    auto* p = static_cast<MmioPage*>(page);
    return p->machine->onMmioRead(p->base + static_cast<uint32_t>(offset), size);
}

void mmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* page)
{
    auto* p = static_cast<MmioPage*>(page);
    p->machine->onMmioWrite(p->base + static_cast<uint32_t>(offset), size, value);
}

}  // namespace

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

Machine::Machine() : nextTrap_(kFirstTrap)
{
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");

    // Trap addresses and EXC_RETURN targets: the count hook stops before any
    // instruction there runs. (Unicorn's exit addresses are re-invalidated at
    // every start, and a fetch fault costs a fresh translation each time.)
    map(kTrapPage, kPage, MEM_READ | MEM_EXEC);
    map(kExcReturnPage, kPage, MEM_READ | MEM_EXEC);
    map(kStubPage, kPage, MEM_READ | MEM_EXEC);
    map(kMainStackTop - kMainStackSize, kMainStackSize, MEM_READ | MEM_WRITE);
    const uint16_t clrex[2] = {0xF3BF, 0x8F2F};
    write(kClearExclusiveStub, clrex, sizeof clrex);

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(codeHook), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interruptHook), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalidMemoryHook), this, 1, 0),
          "memory hook");

    setReg(UC_ARM_REG_SP, kMainStackTop);
    setReg(UC_ARM_REG_XPSR, kThumb);
    setReg(UC_ARM_REG_LR, kHostReturn | 1);
    setPc(kHostReturn);
}

Machine::~Machine()
{
    if (uc_ != nullptr) uc_close(uc_);
}

// ---- memory -------------------------------------------------------------

void Machine::map(uint32_t base, uint32_t size, unsigned protections)
{
    uint32_t prot = 0;
    if (protections & MEM_READ) prot |= UC_PROT_READ;
    if (protections & MEM_WRITE) prot |= UC_PROT_WRITE;
    if (protections & MEM_EXEC) prot |= UC_PROT_EXEC;
    const uc_err err = uc_mem_map(uc_, base, size, prot);
    if (err != UC_ERR_OK)
        throw std::runtime_error("cannot map " + hex(base) + "+" + hex(size) + ": " + uc_strerror(err));
}

bool Machine::tryRead(uint32_t address, void* data, size_t length) const
{
    if (length == 0) return true;
    if (uint64_t(address) + length > 0x100000000ull) return false;
    return uc_mem_read(uc_, address, data, length) == UC_ERR_OK;
}

void Machine::read(uint32_t address, void* data, size_t length) const
{
    if (!tryRead(address, data, length))
        throw Fatal(Fatal::Kind::UnmappedAccess,
                    "host read of " + std::to_string(length) + " bytes at " + hex(address) + " outside mapped memory",
                    reg(UC_ARM_REG_PC), address, "");
}

void Machine::write(uint32_t address, const void* data, size_t length)
{
    if (length == 0) return;
    if (uint64_t(address) + length > 0x100000000ull || uc_mem_write(uc_, address, data, length) != UC_ERR_OK)
        throw Fatal(Fatal::Kind::UnmappedAccess,
                    "host write of " + std::to_string(length) + " bytes at " + hex(address) +
                        " outside mapped memory",
                    reg(UC_ARM_REG_PC), address, "");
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

// ---- registers ----------------------------------------------------------

uint32_t Machine::reg(int ucRegister) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, ucRegister, &v);
    return v;
}

void Machine::setReg(int ucRegister, uint32_t value) { uc_reg_write(uc_, ucRegister, &value); }

void Machine::setPc(uint32_t address) { setReg(UC_ARM_REG_PC, address | 1); }

Registers Machine::registers() const
{
    Registers r{};
    for (int i = 0; i < 13; ++i) r.r[i] = reg(kCoreRegs[i]);
    r.sp = reg(UC_ARM_REG_SP);
    r.lr = reg(UC_ARM_REG_LR);
    r.pc = reg(UC_ARM_REG_PC);
    r.xpsr = reg(UC_ARM_REG_XPSR);
    return r;
}

void Machine::setRegisters(const Registers& r)
{
    for (int i = 0; i < 13; ++i) setReg(kCoreRegs[i], r.r[i]);
    setReg(UC_ARM_REG_SP, r.sp);
    setReg(UC_ARM_REG_LR, r.lr);
    setReg(UC_ARM_REG_XPSR, r.xpsr | kThumb);
    setPc(r.pc);
}

std::string Machine::describeRegisters() const
{
    const Registers r = registers();
    std::string s;
    for (int i = 0; i < 13; ++i) {
        s += (i < 10 ? " r" : "r") + std::to_string(i) + "=" + hex(r.r[i]) + ((i % 4 == 3) ? "\n" : "  ");
    }
    s += "  sp=" + hex(r.sp) + "  lr=" + hex(r.lr) + "  pc=" + hex(r.pc) + "\nxpsr=" + hex(r.xpsr);
    const std::string lrName = symbol(r.lr);
    if (!lrName.empty()) s += "  (lr in " + lrName + ")";
    return s;
}

std::string Machine::symbol(uint32_t address) const { return symbolizer_ ? symbolizer_(address) : ""; }

// ---- traps and breakpoints ---------------------------------------------

uint32_t Machine::addTrap(const std::string& name, TrapHandler handler)
{
    if (nextTrap_ >= kTrapPage + kPage) throw std::runtime_error("trap page full");
    const uint32_t address = nextTrap_;
    nextTrap_ += 4;
    traps_[address] = {name, std::move(handler)};
    return address | 1;
}

const std::string& Machine::trapName(uint32_t address) const
{
    static const std::string none;
    auto it = traps_.find(address & ~1u);
    return it == traps_.end() ? none : it->second.first;
}

uint32_t Machine::arg(unsigned index) const
{
    if (index < 4) return reg(kCoreRegs[index]);
    return read32(reg(UC_ARM_REG_SP) + 4 * (index - 4));
}

void Machine::returnFromService(uint32_t result)
{
    setReg(UC_ARM_REG_R0, result);
    setPc(reg(UC_ARM_REG_LR));
}

void Machine::addBreakpoint(uint32_t address, std::function<void()> fn)
{
    address &= ~1u;
    removeBreakpoint(address);
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(breakpointHook), this, address, address),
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

// ---- callbacks ----------------------------------------------------------

void Machine::onInstruction(uint32_t address)
{
    const uint32_t page = address & ~(kPage - 1);
    if (executed_ >= limit_ || page == kTrapPage || page == kExcReturnPage) {
        uc_emu_stop(uc_);
        return;
    }
    ++executed_;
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
    // This instruction was counted by the code hook but does not run now.
    --executed_;
    uc_emu_stop(uc_);
}

void Machine::onInterrupt(uint32_t number)
{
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
            return;
        }
    }
    memoryFault_ = true;
    memoryFaultType_ = UC_MEM_WRITE_UNMAPPED;
    memoryFaultAddress_ = address;
    uc_emu_stop(uc_);
}

// ---- peripherals --------------------------------------------------------

void Machine::addPeripheral(uint32_t base, uint32_t size, Peripheral& model)
{
    if (size == 0) throw std::invalid_argument("peripheral of size 0");
    for (const Region& r : regions_)
        if (base < r.base + r.size && r.base < base + size)
            throw std::invalid_argument("peripheral at " + hex(base) + " overlaps one at " + hex(r.base));
    for (uint32_t page = base & ~(kPage - 1); page < base + size; page += kPage) {
        if (mmioPages_.count(page) != 0) continue;
        auto& store = mmioPageStore_;
        store.push_back(std::make_unique<MmioPage>(MmioPage{this, page}));
        const uc_err err = uc_mmio_map(uc_, page, kPage, mmioRead, store.back().get(), mmioWrite, store.back().get());
        if (err != UC_ERR_OK)
            throw std::runtime_error("cannot map peripheral page " + hex(page) + ": " + uc_strerror(err));
        mmioPages_.insert(page);
    }
    regions_.push_back({base, size, &model});
}

// ---- time and events ----------------------------------------------------

// Stopping the engine from inside a peripheral's callback would run the
// accessing instruction again (a store reaching the model twice); the slice
// ends instead at the next instruction boundary.
void Machine::endSliceAtNextInstruction()
{
    if (inSlice_) limit_ = executed_;
}

uint64_t Machine::scheduleAt(uint64_t timeNs, std::function<void()> fn)
{
    const uint64_t id = nextEventId_++;
    events_.emplace(timeNs, Event{id, std::move(fn)});
    endSliceAtNextInstruction();
    return id;
}

void Machine::cancel(uint64_t eventId)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == eventId) {
            events_.erase(it);
            return;
        }
    }
}

uint64_t Machine::nextEventTime() const { return events_.empty() ? UINT64_MAX : events_.begin()->first; }

void Machine::startSysTick(uint64_t periodNs)
{
    if (tickEvent_ != 0) cancel(tickEvent_);
    tickEvent_ = 0;
    tickPeriod_ = periodNs;
    if (periodNs != 0) scheduleTick(now() + periodNs);
}

void Machine::scheduleTick(uint64_t at)
{
    tickEvent_ = scheduleAt(at, [this, at] {
        ++ticks_;
        pendException(EXC_SYSTICK);
        scheduleTick(at + tickPeriod_);
    });
}

void Machine::setRealtime(bool on)
{
    realtime_ = on;
    wallStartNs_ = wallNs();
    virtualStartNs_ = now();
}

void Machine::pace()
{
    if (!realtime_) return;
    const int64_t due = wallStartNs_ + static_cast<int64_t>(now() - virtualStartNs_);
    const int64_t ahead = due - wallNs();
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
}

void Machine::processDueEvents()
{
    while (!events_.empty() && events_.begin()->first <= now()) {
        auto node = events_.extract(events_.begin());
        pace();
        node.mapped().fn();
    }
    if (stopFlag_ != nullptr && stopFlag_->load()) fatal(Fatal::Kind::Stopped, "stopped on request");
}

void Machine::idleUntil(uint64_t timeNs)
{
    for (;;) {
        deliverFromHost();
        const uint64_t next = nextEventTime();
        if (next > timeNs) break;
        if (next > now()) extraNs_ += next - now();
        processDueEvents();
    }
    if (timeNs > now()) extraNs_ += timeNs - now();
    pace();
}

// ---- exceptions ---------------------------------------------------------

void Machine::pendException(unsigned number)
{
    pending_.insert(number);
    endSliceAtNextInstruction();
}

bool Machine::deliverable(unsigned number) const
{
    const bool fault = number == EXC_NMI || number == EXC_HARD_FAULT;
    if (!fault && (reg(UC_ARM_REG_PRIMASK) & 1) != 0) return false;
    if (active_.empty()) return true;
    const unsigned current = active_.back();
    if (number == EXC_NMI) return current != EXC_NMI;
    if (number == EXC_HARD_FAULT) return current != EXC_NMI && current != EXC_HARD_FAULT;
    return false;
}

bool Machine::takePending()
{
    for (unsigned number : pending_) {
        if (!deliverable(number)) continue;
        pending_.erase(number);
        enterException(number);
        return true;
    }
    return false;
}

void Machine::deliverFromHost()
{
    while (!pending_.empty()) {
        bool any = false;
        for (unsigned number : pending_) any = any || deliverable(number);
        if (!any) return;
        // The frame returns to the host, which then puts back the state the
        // CPU had (the idle loop, or the image waiting in a service).
        const Registers saved = registers();
        setPc(kHostReturn);
        takePending();
        runUntil(kHostReturn);
        setRegisters(saved);
    }
}

void Machine::enterException(unsigned number)
{
    const uint32_t vector = read32(vectorTable_ + 4 * number);
    if ((vector & 1) == 0 || vector == 1)
        fatal(Fatal::Kind::BadVector, describeException(number) + ": vector word " + std::to_string(number) + " is " +
                                         hex(vector) + ", not a Thumb handler address");
    const Registers r = registers();
    uint32_t sp = r.sp;
    uint32_t xpsr = r.xpsr;
    if (sp & 4) {
        sp -= 4;
        xpsr |= kStackAligned;
    }
    sp -= 32;
    const uint32_t frame[8] = {r.r[0], r.r[1], r.r[2], r.r[3], r.r[12], r.lr, r.pc, xpsr};
    write(sp, frame, sizeof frame);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, active_.empty() ? kExcReturnThread : kExcReturnHandler);
    setReg(UC_ARM_REG_XPSR, kThumb | number);
    active_.push_back(number);
    frames_.push_back(sp);
    auto cause = causes_.find(number);
    activeCauses_.push_back(cause == causes_.end() ? "" : cause->second);
    if (cause != causes_.end()) causes_.erase(cause);
    clearExclusive();
    setPc(vector);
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
    uint32_t sp = reg(UC_ARM_REG_SP);
    read(sp, frame, sizeof frame);
    sp += 32;
    if (frame[7] & kStackAligned) sp += 4;
    active_.pop_back();
    frames_.pop_back();
    activeCauses_.pop_back();
    for (int i = 0; i < 4; ++i) setReg(kCoreRegs[i], frame[i]);
    setReg(UC_ARM_REG_R12, frame[4]);
    setReg(UC_ARM_REG_LR, frame[5]);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_XPSR, (frame[7] & ~kStackAligned) | kThumb);
    clearExclusive();
    setPc(frame[6]);
}

void Machine::clearExclusive()
{
    // One CLREX in the stub page; the count limit stops right after it.
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const uint64_t limit = limit_;
    const uint64_t before = executed_;
    limit_ = executed_ + 1;
    uc_emu_start(uc_, kClearExclusiveStub | 1, 0, 0, 0);
    executed_ = before;
    limit_ = limit;
    setPc(pc);
}

// ---- running ------------------------------------------------------------

uint32_t Machine::call(uint32_t address, std::span<const uint32_t> args)
{
    const Registers saved = registers();
    uint32_t sp = saved.sp;
    if (args.size() > 4) {
        sp -= static_cast<uint32_t>(4 * (args.size() - 4));
        sp &= ~7u;
        for (size_t i = 4; i < args.size(); ++i) write32(sp + static_cast<uint32_t>(4 * (i - 4)), args[i]);
    } else {
        sp &= ~7u;
    }
    for (size_t i = 0; i < 4; ++i) setReg(kCoreRegs[i], i < args.size() ? args[i] : 0);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, kHostReturn | 1);
    setPc(address);
    runUntil(kHostReturn);
    const uint32_t result = reg(UC_ARM_REG_R0);
    setRegisters(saved);
    return result;
}

void Machine::runUntil(uint32_t stopAt)
{
    for (;;) {
        takePending();
        const uint32_t pc = reg(UC_ARM_REG_PC);
        if (pc == stopAt) return;
        if (auto trap = traps_.find(pc); trap != traps_.end()) {
            trap->second.second();
            continue;
        }
        if ((pc & 0xFFFFFFF0u) == 0xFFFFFFF0u) {
            returnFromException(pc | 1);
            continue;
        }
        if (pc == 0) fatal(Fatal::Kind::NullCall, "call through a null slot (branch to address 0)");
        runSlice();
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

void Machine::runSlice()
{
    const uint64_t next = nextEventTime();
    uint64_t budget = 5'000'000;
    if (next != UINT64_MAX) {
        const uint64_t t = now();
        budget = next <= t ? 1 : std::min<uint64_t>(budget, (next - t + kNsPerInstruction - 1) / kNsPerInstruction);
    }
    limit_ = executed_ + budget;
    interrupted_ = false;
    memoryFault_ = false;
    calloutError_.clear();
    const uint32_t start = reg(UC_ARM_REG_PC) | 1;
    inSlice_ = true;
    const uc_err err = uc_emu_start(uc_, start, 0, 0, 0);
    inSlice_ = false;
    skipBreakpointAt_ = 0xFFFFFFFF;

    if (!calloutError_.empty()) fatal(Fatal::Kind::Peripheral, calloutError_);
    if (memoryFault_ || err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
        err == UC_ERR_FETCH_PROT) {
        const int type = memoryFault_ ? memoryFaultType_ : -1;
        const uint32_t address = memoryFault_ ? memoryFaultAddress_ : reg(UC_ARM_REG_PC);
        const char* what = "access";
        bool prot = false;
        switch (type) {
        case UC_MEM_READ_UNMAPPED: what = "read"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write"; break;
        case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch"; break;
        case UC_MEM_READ_PROT: what = "read"; prot = true; break;
        case UC_MEM_WRITE_PROT: what = "write"; prot = true; break;
        case UC_MEM_FETCH_PROT: what = "instruction fetch"; prot = true; break;
        default: break;
        }
        if (type == UC_MEM_FETCH_UNMAPPED && address == 0)
            fatal(Fatal::Kind::NullCall, "call through a null slot (branch to address 0)");
        if (prot)
            fatal(Fatal::Kind::ProtectedAccess,
                 std::string(what) + " at " + hex(address) + " not allowed there (read-only or data memory)", address);
        fatal(Fatal::Kind::UnmappedAccess, std::string(what) + " at " + hex(address) + " outside mapped memory",
             address);
    }
    if (interrupted_) {
        if (interruptNumber_ == kExcpExceptionExit) return;  // PC holds the EXC_RETURN target
        const unsigned number = interruptNumber_ == kExcpSwi ? EXC_SVCALL : EXC_HARD_FAULT;
        // Configurable faults are disabled on the panel: they escalate to HardFault.
        causes_[number] = cpuExceptionName(interruptNumber_) + " at " + hex(reg(UC_ARM_REG_PC));
        pendException(number);
        return;
    }
    if (err == UC_ERR_INSN_INVALID) {
        causes_[EXC_HARD_FAULT] = cpuExceptionName(1) + " at " + hex(reg(UC_ARM_REG_PC));
        pendException(EXC_HARD_FAULT);
        return;
    }
    if (err != UC_ERR_OK) fatal(Fatal::Kind::UnmappedAccess, std::string("emulator stopped: ") + uc_strerror(err));
}

void Machine::checkStuck()
{
    const uint32_t pc = reg(UC_ARM_REG_PC);
    if ((pc & 0xFFFFFFF0u) == 0xFFFFFFF0u) return;
    uint16_t insn = 0;
    if (!tryRead(pc, &insn, 2) || insn != kBranchToSelf) return;
    if (traps_.count(pc) != 0 || pc == kHostReturn) return;
    for (unsigned number : pending_)
        if (deliverable(number)) return;
    if (!active_.empty()) {
        const std::string fn = symbol(pc);
        fatal(Fatal::Kind::StuckInHandler, "stuck in " + (fn.empty() ? std::string("a handler") : fn) + " at " +
                                               hex(pc) + " after " + describeException(active_.back()) +
                                               (activeCauses_.back().empty() ? "" : " (" + activeCauses_.back() + ")"));
    }
    fatal(Fatal::Kind::StuckInLoop, "thread code branches to itself at " + hex(pc));
}

void Machine::fatal(Fatal::Kind kind, const std::string& what, uint32_t address)
{
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const std::string fn = symbol(pc);
    std::string report = what + "\n  pc=" + hex(pc);
    if (!fn.empty()) report += " in " + fn;
    if (!active_.empty()) report += ", handling " + describeException(active_.back());
    report += ", virtual time " + std::to_string(now() / 1000) + " us\n" + describeRegisters();
    if (!frames_.empty()) {
        // The code that the innermost exception interrupted, from its frame.
        uint32_t f[8];
        if (tryRead(frames_.back(), f, sizeof f)) {
            const std::string at = symbol(f[6]);
            report += "\ninterrupted at pc=" + hex(f[6]) + (at.empty() ? "" : " in " + at) + "  lr=" + hex(f[5]) +
                      "  r0=" + hex(f[0]) + "  r1=" + hex(f[1]) + "  r2=" + hex(f[2]) + "  r3=" + hex(f[3]) +
                      "  r12=" + hex(f[4]) + "  xpsr=" + hex(f[7]);
        }
    }
    throw Fatal(kind, report, pc, address, fn);
}

}  // namespace sim
