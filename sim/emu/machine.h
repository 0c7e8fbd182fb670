// The emulated Cortex-M3 of the panel: Unicorn underneath, with virtual time,
// SysTick and external interrupts delivered through the image's vector
// table, host traps for the resident firmware's services, nested calls
// between host and image, and memory-mapped peripheral models.
//
// Virtual time. The core is taken to run at 50 MHz with one instruction per
// cycle: every executed instruction advances virtual time by 20 ns. Host code
// adds time on top (an idle resident loop, modelled serial line time). Runs
// are therefore deterministic: the same inputs give the same instruction
// stream, the same tick points and the same results.
//
// Counting. By default instructions are counted once per translated block
// (the Thumb-2 lengths of a block are read once, when it is first seen);
// where a block is cut short (a due event, a breakpoint, a fault) the count
// is settled to the instruction where it stopped, and a block that a due
// event falls into runs exactly up to it. The per-instruction mode counts at
// every instruction instead, slower; both give the same counts and take
// every event and interrupt at the same instruction. An instruction of an IT
// block whose condition fails counts too; an event due inside an IT block
// is taken after it. One difference: in a
// peripheral's read() or write() the per-block count stands at the end of
// the block that makes the access, the per-instruction count just after it.
//
// Exceptions. Entry pushes the eight-word frame (r0-r3, r12, lr, pc, xPSR,
// 8-byte aligned with xPSR bit 9 recording the adjustment) on the main stack,
// sets LR to the EXC_RETURN value, IPSR to the exception number and PC to the
// vector; return pops the frame. Both clear the exclusive monitor. SysTick and
// the external interrupts share one priority, so they do not pre-empt each
// other; HardFault pre-empts them. A pending exception is taken at the next
// instruction boundary where it may be, when PRIMASK is clear. One taken
// from the host while the image waits in a service stacks the service's
// return into the image as its PC, so that a debugger unwinds through the
// frame to the image's caller; its return itself goes back to the host.
//
// System control space. SysTick's registers (0xE000E010) and the system
// control block's (0xE000ED00: CPUID, ICSR, VTOR, AIRCR, CCR, SHCSR, CFSR,
// HFSR, MMFAR, BFAR) read the machine's state, for the image and for a
// debugger; a fault escalated to HardFault, and an access that stops the
// run, set CFSR and HFSR (and BFAR) as the chip would, and reports decode them.
//
// Peripheral API (for simulated devices, e.g. under sim/peripherals/):
//   - derive from sim::Peripheral and implement read() and write(); offsets
//     are relative to the base given to addPeripheral, sizes are 1, 2 or 4;
//   - machine.addPeripheral(base, size, model) claims [base, base + size);
//     several models may share a 4 KiB page; an access to a part of a page
//     that no model claims stops the run as an access outside mapped memory;
//   - from a callback or from host code, machine.raiseInterrupt(n) makes
//     external interrupt n pending (vector 16 + n); it is taken a few
//     instructions later at the latest, or at once when the CPU is idle;
//   - machine.schedule(delayNs, fn) runs fn at a later virtual time (a
//     conversion that completes, a byte that arrives), machine.now() reads
//     the virtual time.
// Callbacks run inside the emulator: they must not throw (an exception is
// caught and turned into a fatal stop) and must not call into the image.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alignment.h"
#include "clock.h"
#include "cpu.h"
#include "state.h"

struct uc_struct;

namespace sim {

class Machine {
public:
    // Handler of a trap address; it decides where the CPU goes on (usually
    // returnFromService()).
    using TrapHandler = std::function<void()>;

    // Throws std::runtime_error when the engine library loaded is of another
    // release than the headers the machine was built with.
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The engine underneath as the library loaded names it: "Unicorn 2.1.4".
    static std::string engine();

    // Memory. Host accesses ignore protections; a host read or write
    // outside mapped memory throws Fatal (UnmappedAccess).
    void map(uint32_t base, uint32_t size, unsigned protections);
    void write(uint32_t address, const void* data, size_t length);
    void read(uint32_t address, void* data, size_t length) const;
    bool tryRead(uint32_t address, void* data, size_t length) const;
    uint32_t read32(uint32_t address) const;
    uint16_t read16(uint32_t address) const;
    uint8_t read8(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);
    void write16(uint32_t address, uint16_t value);
    void write8(uint32_t address, uint8_t value);
    std::string readString(uint32_t address, size_t maxLength = 256) const;

    uint32_t reg(CpuReg r) const;
    void setReg(CpuReg r, uint32_t value);
    Registers registers() const;
    void setRegisters(const Registers& regs);
    // PC with the Thumb bit set, as every M-profile branch target is.
    void setPc(uint32_t address);
    uint32_t pc() const;
    // Ends the idle under way once the event (or the debugger's poll) that
    // asks returns, where that idle is the host's own, with nothing of the
    // image under way (no call into it, no service, no handler taken from
    // the host): a front end's stop at a time, or an end at rest. False,
    // changing nothing, inside the image's code.
    bool yieldAtRest();
    // True once after an idle that yieldAtRest() ended.
    bool takeYield() { return std::exchange(yielded_, false); }

    // Traps: an address (Thumb bit set) whose call runs host code. A Host
    // trap stops the CPU and runs its handler from the run loop: it may do
    // anything (call into the image, let time pass). An InEngine trap runs its
    // handler inside the engine without stopping it, far cheaper: the handler
    // may read and write memory and registers, schedule, pend exceptions and
    // throw, but must not call into the image or let time pass.
    // A Jump trap runs its handler inside the engine as well, and the CPU
    // then goes on at its target, as a branch there (the handler must leave
    // the PC): its slot holds the branch itself, so that the engine goes
    // straight on (a write of the PC makes it leave the block and start afresh).
    enum class TrapKind { Host, InEngine, Jump };
    uint32_t addTrap(const std::string& name, TrapHandler handler, TrapKind kind = TrapKind::Host);
    uint32_t addJumpTrap(const std::string& name, TrapHandler handler, uint32_t target);
    const std::string& trapName(uint32_t address) const;
    // Service-call view of the CPU at a trap: argument i (r0-r3, then the
    // caller's stack) and the return to the caller with a result in r0.
    uint32_t arg(unsigned index) const;
    // Arguments 0 .. out.size() - 1 at once.
    void args(std::span<uint32_t> out) const;
    void returnFromService(uint32_t result);
    // The same for a service that returns nothing: r0 stays as the caller left it.
    void returnFromService();

    // Host code runs `fn` whenever the CPU is about to execute `address`.
    void addBreakpoint(uint32_t address, std::function<void()> fn);
    void removeBreakpoint(uint32_t address);

    // Calls the image function at `address` with the arguments (AAPCS: r0-r3,
    // then the stack) and returns r0. Every register is restored afterwards,
    // so host services may call back into the image while the image waits in
    // them. Ticks and interrupts are delivered while the function runs.
    uint32_t call(uint32_t address, std::span<const uint32_t> args = {});
    uint32_t call(uint32_t address, std::initializer_list<uint32_t> args)
    {
        return call(address, std::span<const uint32_t>(args.begin(), args.size()));
    }

    // Runs exactly `count` instructions from the current state (due events,
    // interrupts and traps as in any run; traps count nothing), or fewer when
    // the CPU reaches the host-return address first; returns how many ran.
    uint64_t step(uint64_t count = 1);

    enum class Counting { PerBlock, PerInstruction };
    void setCounting(Counting mode);
    Counting counting() const { return counting_; }

    // Sees every block of image code that runs: blockStarted() before it
    // runs with its length in instructions, blockCut() when it stops early
    // with the instructions that did not run; exceptionEntered() and
    // exceptionReturned() around each handler. For profiles.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void blockStarted(uint32_t address, uint32_t instructions) = 0;
        virtual void blockCut(uint32_t notRun) = 0;
        virtual void exceptionEntered(unsigned number) = 0;
        virtual void exceptionReturned(unsigned number) = 0;
    };
    void setObserver(Observer* observer)
    {
        observer_ = observer;
        plainBlocks_ = counting_ == Counting::PerBlock;
    }

    // Probes: `probe(context, address)` runs inside the engine before each
    // instruction in [begin, end] that executes (an instruction of an IT
    // block whose condition fails is not one). It may only count: for
    // coverage, where the blocks do not show an instruction's outcome.
    using Probe = void (*)(void* context, uint32_t address);
    uint64_t addProbe(uint32_t begin, uint32_t end, Probe probe, void* context);
    void removeProbe(uint64_t id);

    // Virtual time in ns since the machine was made.
    uint64_t now() const { return executed_ * kNsPerInstruction + extraNs_; }
    uint64_t instructions() const { return executed_; }
    // Lets virtual time pass with the CPU in the host (idle, or waiting in a
    // service): due events run and pending exceptions are taken.
    void idleUntil(uint64_t timeNs);
    void idleFor(uint64_t ns) { idleUntil(now() + ns); }

    // Runs `fn` at virtual time `timeNs` (or at once when that is past).
    uint64_t scheduleAt(uint64_t timeNs, std::function<void()> fn);
    uint64_t schedule(uint64_t delayNs, std::function<void()> fn) { return scheduleAt(now() + delayNs, fn); }
    void cancel(uint64_t eventId);

    // Snapshots (machine_state.cpp). An event as data, so that a snapshot
    // can hold it: `owner` is the id that addStatePart() gave, `kind` and
    // `arg` are for the owner's StatePart::eventFor() to make `fn` again.
    // A snapshot refuses a queue that holds an event without a tag.
    using EventTag = EventQueue::Tag;
    uint64_t scheduleAt(uint64_t timeNs, std::function<void()> fn, EventTag tag);
    uint64_t schedule(uint64_t delayNs, std::function<void()> fn, EventTag tag)
    {
        return scheduleAt(now() + delayNs, std::move(fn), tag);
    }
    // A front end's own timer (a poll, the end of a run it was asked for):
    // outside the panel's state. A snapshot leaves it out; a restore keeps
    // it, due as far from the restored time as it was from the time before.
    uint64_t scheduleOutsideState(uint64_t delayNs, std::function<void()> fn);
    // A device's state, saved and restored with the machine's under `name`
    // (unique); the result is the owner id for its events' tags. The part
    // must outlive the registration.
    uint32_t addStatePart(const std::string& name, StatePart& part);
    void removeStatePart(uint32_t owner);
    // Memory that a snapshot holds: the writable regions (the machine's
    // stack and the stub's literal page from the start).
    void addStateRegion(uint32_t base, uint32_t size);
    // At rest: nothing under way (see whyBusy), no run cut short by an
    // exception since, no exception handler active, the CPU in the host.
    // "" when at rest, else why not. Snapshots are taken at rest.
    std::string whyNotAtRest() const;
    bool atRest() const { return whyNotAtRest().empty(); }
    // Under way: a run of the CPU, an idle, an event handler, a trap
    // handler or a service. "" when none is, else which. A restore needs
    // none under way (it may follow a run cut short: it replaces the lot).
    std::string whyBusy() const;
    // The core's state (registers, exceptions, time, counts, the event
    // queue), the state regions and every part's state. Throws StateError
    // for an event without a tag. Call at rest.
    void saveState(StateWriter& out) const;
    // Reads what saveState() wrote (StateReader's contract: throws
    // StateError having changed nothing); the result puts it in place.
    std::function<void()> loadState(StateReader& in);

    // The vector table that exceptions are taken through.
    void setVectorTable(uint32_t address) { vectorTable_ = address; }
    uint32_t vectorTable() const { return vectorTable_; }
    // SysTick at the given period (0 = off); the first tick one period from now.
    void startSysTick(uint64_t periodNs);
    uint64_t ticks() const { return ticks_; }

    void pendException(unsigned number);
    void raiseInterrupt(unsigned externalNumber) { pendException(EXC_EXTERNAL_0 + externalNumber); }
    // Exception numbers entered and not yet returned, innermost last.
    std::vector<unsigned> activeExceptions() const;

    void addPeripheral(uint32_t base, uint32_t size, Peripheral& model);

    // Real-time mode: virtual time is paced to the wall clock.
    void setRealtime(bool on);
    // Names image addresses in reports.
    void setSymbolizer(std::function<std::string(uint32_t)> fn) { symbolizer_ = std::move(fn); }
    // The source line of an image address for reports ("frames/_frame1.cpp:139"), "" when unknown.
    void setSourceLines(std::function<std::string(uint32_t)> fn) { sourceLines_ = std::move(fn); }

    // The host's idle loop (Panel::runFor) made inside the engine while
    // nothing but ticks comes (idle_loop.cpp): when a call of the drain that
    // the loop names returns, the idle to the next tick, its handler and the
    // next drain follow there, each as the host would make them (the same
    // registers, memory, counts and times), without two trips out of the
    // engine a tick. Anything else (an event, an exception pending, a halt,
    // a debugger, an observer, pacing, the loop's end) stops it where the
    // host takes over: after a drain, as that call's return; after a tick's
    // handler, the same, with `stoppedAfterTick` set: the host then ends the
    // tick's idle (idleUntil(tickAt)) before its next drain.
    struct IdleLoop {
        uint32_t drainSlot = 0;          // the word that holds the drain's address
        uint64_t endNs = 0;              // the loop's end
        uint64_t periodNs = 0;           // the loop idles to the next multiple of it
        uint64_t* drainedAt = nullptr;   // the tick count at the last drain
        bool inDrain = false;            // the host's call of the drain is under way
        bool stoppedAfterTick = false;
        uint64_t tickAt = 0;
    };
    void setIdleLoop(IdleLoop* loop)
    {
        idleLoop_ = idleInEngine_ ? loop : nullptr;
        idleHandler_ = false;
    }
    // Off: the host makes every step of its idle loop (tests compare the two).
    void setIdleInEngine(bool on) { idleInEngine_ = on; }

    // Debugging (debug.cpp).
    void setDebugger(Debugger* debugger) { debugger_ = debugger; }
    // Halts before the next instruction of the image runs.
    void requestHalt(Debugger::Halt why);
    // Once the debugger lets the CPU go on: one instruction (one instruction
    // of virtual time), then a halt.
    void stepInstruction()
    {
        stepping_ = true;
        interruptsHeld_ = stepsHoldInterrupts_;
    }
    // Whether a step holds SysTick and the external interrupts back until
    // it halts, as a chip's debugger masks them while it steps (off at
    // first); faults and SVCall are taken as ever.
    void setStepsHoldInterrupts(bool on) { stepsHoldInterrupts_ = on; }
    bool stepsHoldInterrupts() const { return stepsHoldInterrupts_; }
    // The address space as a debugger shows it: mapped memory and the
    // devices' pages, in address order.
    struct MemoryRegion {
        uint32_t base;
        uint32_t size;
        unsigned protections;  // MEM_* of memory; MEM_READ | MEM_WRITE for a device page
        bool device;
    };
    std::vector<MemoryRegion> memoryRegions() const;
    // The fault status and address registers of the system control block.
    struct FaultStatus {
        uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    };
    const FaultStatus& faultStatus() const { return faultStatus_; }
    // "UNDEFINSTR (undefined instruction), FORCED (escalated to HardFault)"; "" when clear.
    static std::string describeFaultStatus(const FaultStatus& status);
    // An instruction that reads (`reads`) or writes (`writes`) a byte of
    // [address, address + length) halts the CPU right after it. While any
    // watchpoint is set, instructions are counted per instruction.
    int addWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes);
    void removeWatchpoint(int id);
    // Host accesses for a debugger: memory, and the registers of the
    // peripherals through their models; false for any byte outside both.
    bool debugRead(uint32_t address, void* data, size_t length);
    bool debugWrite(uint32_t address, const void* data, size_t length);

    // Stops the run: throws Fatal with a report of the CPU state.
    [[noreturn]] void fatal(Fatal::Kind kind, const std::string& what, uint32_t address = 0);

    // A register dump for reports.
    std::string describeRegisters() const;

private:
    // The Unicorn callbacks' trampolines (machine_internal.h, debug.cpp).
    struct Hooks;
    struct DebugHooks;
    struct ProbeHook;
    // A run, an idle or an event under way, for whyNotAtRest() (machine_internal.h).
    class Underway;
    struct MmioPage {
        Machine* machine;
        uint32_t base;
    };
    struct Trap {
        std::string name;
        TrapHandler handler;
        TrapKind kind;
        uint32_t target = 0;  // a Jump trap's
    };
    struct AlignmentHook;
    // Instruction count of a translated block, by its start and length.
    struct BlockLength {
        uint32_t address = 1;  // never a block start
        uint32_t bytes = 0;
        uint32_t count = 0;
        AlignmentHook* atStart = nullptr;  // an alignment site in it, checked at its start
    };
    static constexpr size_t kBlockLengths = 1 << 13;
    static constexpr size_t kTails = 8;
    static constexpr uint32_t kTailPasses = 1024;
    static size_t blockSlot(uint32_t address) { return (address * 2654435761u) >> (32 - 13); }
    struct Region {
        uint32_t base;
        uint32_t size;
        Peripheral* model;
    };

    void runUntil(uint32_t stopAt);
    // runUntil(kHostReturn) with any step() limit lifted meanwhile.
    void runToHostReturn();
    // runUntil(kHostReturn) that stops once `stepEnd` instructions have run
    // in all; the limit in force before comes back afterwards.
    void runToHostReturnWithin(uint64_t stepEnd);
    void runSlice();
    // The registers of a call of `address` that returns to the host, with
    // `sp` and r0-r3 = `args` (Machine::call, the idle loop).
    void startCall(uint32_t address, uint32_t sp, const uint32_t (&args)[4]);
    // The exceptions pending taken from the CPU in the host, which holds
    // `saved`, each frame returning to `shown` (deliverFromHost, the idle loop).
    void takePendingFromHost(const Registers& saved, uint32_t shown);
    // The events due now, without the debugger's poll that processDueEvents() adds.
    void runDueEvents();
    // The instruction count at which a slice started now ends.
    uint64_t sliceLimit() const;
    bool continueIdleLoop();
    // Counting (counting.cpp).
    uint32_t blockInstructions(uint32_t address, uint32_t bytes);
    uint32_t instructionsBetween(uint32_t from, uint32_t to) const;
    uint32_t addressAfter(uint32_t from, uint32_t bytes, uint32_t count) const;
    void onBlock(uint32_t address, uint32_t bytes);
    struct Tail;
    void onTail(Tail& tail, uint32_t address);
    void stopBefore(uint32_t address);
    void settleBlock(bool raised);
    bool tailCovers(uint32_t address, uint32_t bytes, uint64_t count) const;
    void prepareTail();
    void dropTail(size_t index);
    void dropWornTails();
    // Traps served without stopping the engine.
    void serveInEngine(uint32_t address);
    uint32_t placeTrap(Trap trap, const uint16_t* code, uint32_t bytes);
    // PC = target through CLREX in the stub page: exception entry and return.
    void jumpClearingExclusive(uint32_t target);
    bool deliverable(unsigned number) const;
    bool deliverable(unsigned number, uint32_t primask) const;  // PRIMASK as read once for the lot
    // `now`, where given, is what registers() would give.
    bool takePending(const Registers* now = nullptr);
    void deliverFromHost();
    void enterException(unsigned number, const Registers* now = nullptr);
    void returnFromException(uint32_t excReturn);
    bool returnInEngine();
    void processDueEvents();
    void endSliceAtNextInstruction();
    void scheduleTick(uint64_t at);
    // The tick due at `at`: SysTick pends, the next one is scheduled.
    void tick(uint64_t at);
    uint64_t nextEventTime() const;
    void pace();
    void checkStuck();
    // After a slice: a failed peripheral or a memory fault stops the run.
    void failOnSliceError(int ucError);
    // After a slice: a CPU exception that the engine raised becomes pending.
    bool pendCpuException(int ucError);
    // After a slice: the Thumb bit clear (a branch to an even address) is
    // the invalid-state fault that the core takes before it fetches there.
    bool pendInvalidState();

    // The Unicorn callbacks, through Hooks.
    void onInstruction(uint32_t address);
    void onInterrupt(uint32_t number);
    void onInvalidMemory(int type, uint64_t address, int size);
    void onBreakpoint(uint64_t address);
    uint64_t onMmioRead(uint32_t address, unsigned size);
    void onMmioWrite(uint32_t address, unsigned size, uint64_t value);

    std::string symbol(uint32_t address) const;

    // Debugging (debug.cpp): serves a requested halt once the CPU is at an
    // instruction of the image, or at a breakpoint on the trap page.
    void serveHalt(uint32_t stopAt);
    // The breakpoint at a trap address (a service, the return to the host)
    // that the CPU is at runs before what is there does; true when it did.
    bool breakBeforeTrap(uint32_t pc);
    void onWatchedAccess(uint32_t address, unsigned size, bool write);
    void onHostWrite(uint32_t address, size_t length);
    // A single step at an IT instruction, or at one that its IT block skips
    // (which the engine passes over without a stop): done here, exactly
    // one instruction; true when it was. At one whose condition holds, the
    // engine runs it as the last of its block, and endItStep() puts the
    // block's state back after it.
    bool stepItInHost();
    void endItStep();
    // The system control space (mmio.cpp): SysTick's and the SCB's registers.
    class ControlSpace;
    void mapControlSpace();
    uint32_t readControl(uint32_t address);
    void writeControl(uint32_t address, uint32_t value);
    // A CPU exception escalated to HardFault sets the fault status.
    void recordFault(uint32_t cpuException, uint32_t address);
    // Where the image called through a null slot, for its report.
    std::string nullCallReport() const;
    // The report's lines on the instruction at `pc` and the calls that led there (fatal.cpp).
    std::string describeInstruction(uint32_t pc) const;
    std::string describeCalls(const Registers& r) const;
    // Unaligned accesses that fault (alignment.cpp): the address that the
    // instruction at `address` would access unaligned, as the registers stand.
    std::optional<uint32_t> unalignedAccess(uint32_t address, uint16_t first, uint16_t second) const;
    std::optional<uint32_t> unalignedAccess(uint32_t address, const detail::AlignedAccess& a) const;
    void onAlignmentCheck(AlignmentHook& hook);
    void stopUnaligned(uint32_t accessed);
    // Notes the block's instructions that may fault unaligned; true when
    // hooks were added for them (the block must be translated again).
    // A site whose base register no instruction before it in the block may
    // write is checked by the block hook instead (*atStart: one a block),
    // until a block is seen where that does not hold, or it is seen
    // unaligned: from then on a hook of its own checks it exactly
    // (hookStartSite).
    bool noteAlignmentSites(uint32_t address, uint32_t bytes, AlignmentHook** atStart);
    std::unique_ptr<AlignmentHook> newAlignmentHook(uint32_t site);
    // The site's instruction, decoded again where it changed; false where unreadable.
    bool decodeSite(AlignmentHook& hook);
    bool alignedAtStart(AlignmentHook& site);
    void hookStartSite(AlignmentHook& site);
    void hookAlignmentSite(uint32_t site);
    void hookAlignmentSites(bool on);
    // Unhooks the sites that no check reached for kAlignmentWindow checks
    // (every check walks all code hooks in the engine, these too); a block
    // that holds one is seen afresh when it runs again, which hooks it again.
    void retireIdleAlignmentSites();
    static constexpr uint32_t kAlignmentWindow = 1 << 14;
    // CCR.UNALIGN_TRP, as the image writes it (mmio.cpp); applied at the next block.
    void setUnalignedTrap(bool on);
    void applyUnalignedTrap();
    // A service that stored into a watched range returns: halt there.
    void haltAfterServiceStore();
    void forgetTranslations();
    // The count hook of `mode`, for code translated from now on.
    void useCountHook(Counting mode);
    bool peripheralAccess(uint32_t address, uint8_t* data, size_t length, bool write);

    uc_struct* uc_ = nullptr;
    uint64_t executed_ = 0;
    uint64_t limit_ = 0;
    uint64_t extraNs_ = 0;

    uint32_t vectorTable_ = 0;
    // One record per exception entered and not yet returned, innermost last.
    struct ActiveException {
        unsigned number;
        uint32_t frame;     // where its eight-word frame was stacked
        std::string cause;  // why it was taken, "" for an interrupt
        bool toHost = false;  // taken from the host: its return goes back there
    };
    std::vector<ActiveException> active_;
    std::map<unsigned, std::string> causes_;   // why a pending fault was raised
    std::set<unsigned> pending_;
    uint64_t tickPeriod_ = 0;
    uint64_t tickEvent_ = 0;
    uint64_t ticks_ = 0;

    EventQueue events_;

    std::map<uint32_t, Trap> traps_;
    // The same by slot of the trap page, for the look-up at every service.
    std::vector<Trap*> trapSlots_;
    Trap* trapAt(uint32_t address) const;
    uint32_t nextTrap_;

    std::map<uint64_t, std::pair<uint32_t, uint32_t>> probes_;  // hook, its range
    struct ProbeCall {
        Probe probe;
        void* context;
    };
    std::vector<std::unique_ptr<ProbeCall>> probeCalls_;  // kept while the machine lives: a hook's data
    std::map<uint32_t, std::function<void()>> breakpoints_;
    std::map<uint32_t, size_t> breakpointHooks_;
    bool breakpointHit_ = false;
    uint32_t breakpointAddress_ = 0;
    uint32_t skipBreakpointAt_ = 0xFFFFFFFF;

    std::vector<Region> regions_;
    // The engine's TLB (machine.cpp): a store into a page that may hold
    // code, or that an invalid-access hook covers, takes the engine's slow
    // path. So the hook leaves out the memory that the image stores into
    // and never runs (`plainRam_`, where no access can be invalid but a
    // fetch), and only `executable_` regions are entered executable.
    void hookInvalidAccesses();
    bool executable(uint32_t address) const;
    std::vector<std::pair<uint32_t, uint32_t>> plainRam_;    // base, size
    std::vector<std::pair<uint32_t, uint32_t>> executable_;  // base, size
    std::vector<size_t> invalidHooks_;
    std::set<uint32_t> mmioPages_;
    std::vector<std::unique_ptr<MmioPage>> mmioPageStore_;
    // What map() gives the engine is host memory, so that the machine's own
    // small reads (and its writes where no code can be) need no engine call.
    struct HostMemory {
        uint32_t base;
        uint32_t size;
        bool code;                          // executable: written through the engine
        struct Unmap {
            size_t size;
            void operator()(uint8_t* p) const;
        };
        using Store = std::unique_ptr<uint8_t, Unmap>;
        Store store;
        uint8_t* bytes;
    };
    std::vector<HostMemory> hostMemory_;
    // hostRegion()'s table: the index of the region that last held a page
    // whose number falls on the entry (the page is checked again).
    mutable std::array<uint8_t, 64> regionOfPage_{};
    // The mapped region that holds all `length` bytes at `address`, or nullptr.
    const HostMemory* hostRegion(uint32_t address, size_t length) const;
    // Registers by the engine's numbers, in one engine call each way.
    void readRegs(const int* regs, uint32_t* values, int count) const;
    void writeRegs(const int* regs, const uint32_t* values, int count);
    // Exception entry and return: the registers and the jump through the stub (exceptions.cpp).
    bool writeRegsAndJump(const int* regs, const uint32_t* values, int count, uint32_t target);
    // The PC that a service's return leaves in the engine's hook: LR, read
    // only when asked (the trap's own bx lr makes the return).
    bool hookPcIsLr_ = false;
    uint32_t hookTarget() const;

    // Why the last slice stopped, as the callbacks saw it.
    bool interrupted_ = false;
    uint32_t interruptNumber_ = 0;
    bool memoryFault_ = false;
    int memoryFaultType_ = 0;
    uint32_t memoryFaultAddress_ = 0;
    std::string calloutError_;
    bool inSlice_ = false;
    bool yielded_ = false;                   // yieldAtRest() ended the idle

    Counting counting_ = Counting::PerBlock;
    bool plainBlocks_ = true;                // per block: the block hook's fast path
    size_t countHook_ = 0;                   // the per-instruction hook, 0 when per block
    std::vector<BlockLength> blockLengths_;  // direct-mapped by block start
    bool blockOpen_ = false;                 // a block started and has not ended
    uint32_t blockAddress_ = 0;
    uint32_t blockBytes_ = 0;
    uint32_t blockCount_ = 0;
    uint64_t blockBase_ = 0;                 // instructions before it
    std::vector<uint16_t> blockCode_;        // per instruction: its code,
    uint32_t cursorAddress_ = 0;             // and the last instruction hooked in it
    uint32_t cursorIndex_ = 0;
    // Blocks that a due event fell inside, hooked from their second
    // instruction on, where the engine stops at the event's instruction.
    // Kept for the next event that falls there (the same ones recur: a
    // restored snapshot's, a periodic event's), since translating a block
    // anew costs more than running it many times; dropped, oldest first,
    // beyond a few, or once they have passed too often without stopping.
    struct Tail {
        Machine* machine;
        uint32_t begin;   // the hooked instructions
        uint32_t end;
        size_t hook;
        uint32_t passes;  // hooked instructions run before the limit
    };
    std::vector<std::unique_ptr<Tail>> tails_;
    bool tailWanted_ = false;                // a due event falls inside the block at tailBlock_
    uint32_t tailBlock_ = 0;
    uint32_t tailBlockBytes_ = 0;
    bool tailsWorn_ = false;                 // a tail passed too often: dropped after the slice
    uint64_t stepEnd_ = UINT64_MAX;
    uint32_t stoppedBefore_ = 0;             // a block hook stopped the engine before this block
    Observer* observer_ = nullptr;

    bool inHook_ = false;                    // an in-engine trap handler runs
    uint32_t hookPc_ = 0;                    // the PC it sees
    bool hookPcWritten_ = false;
    bool hookReturn_ = false;                // it returned through the trap's bx lr
    uint32_t returningTrap_ = 0;             // that bx lr, uncounted
    std::exception_ptr hookError_;
    // The core registers as registers() last gave them from the engine,
    // kept between runs so that the host's save and restore around a call or
    // an interrupt costs no engine read: they stand (knownValid_) from that
    // read, or from a restore of the same registers (which the engine takes
    // back exactly), to the next write or run.
    mutable Registers known_{};
    mutable bool knownValid_ = false;
    bool stubArmed_ = false;                 // PC is at the CLREX stub on its way to stubTarget_
    uint32_t stubTarget_ = 0;

    Pacer pacer_;
    std::function<std::string(uint32_t)> symbolizer_;
    std::function<std::string(uint32_t)> sourceLines_;

    // Alignment checks (alignment.cpp).
    std::set<uint32_t> alignmentSites_;      // instructions that fault when unaligned, hooked
    // Those checked at the start of their blocks, by site; kept for the
    // machine's life (known blocks point at them).
    std::map<uint32_t, std::unique_ptr<AlignmentHook>> startSites_;
    // A site, hooked or checked at its blocks' start (per block only), with
    // its decode, which holds while its code stays the same: most checks
    // then read one register.
    struct AlignmentHook {
        Machine* machine;
        uint32_t site;
        const uint8_t* code;  // its bytes in host memory, or nullptr
        uint16_t first, second;
        detail::AlignedAccess access;
        size_t hook;
        uint32_t checks = 0;  // since the last look for idle sites
        // No hook of the engine's: checked by the block hook at the start of
        // every block seen to hold it (startSites_).
        bool atStart = false;
    };
    std::vector<std::unique_ptr<AlignmentHook>> alignmentHooks_;
    uint32_t alignmentChecks_ = 0;           // since the last look for idle sites
    bool alignTrap_ = false;                 // CCR.UNALIGN_TRP
    bool alignTrapChanged_ = false;
    Counting countingAsked_ = Counting::PerBlock;  // the mode asked for; UNALIGN_TRP counts per instruction

    Debugger* debugger_ = nullptr;
    bool haltRequested_ = false;
    Debugger::Halt haltReason_ = Debugger::Halt::Requested;
    Debugger::Access watchedAccess_;
    bool stepping_ = false;
    bool stepsHoldInterrupts_ = false;
    bool interruptsHeld_ = false;            // a step under way holds interrupts back
    bool frameToHost_ = false;               // the exception entered next returns to the host
    IdleLoop* idleLoop_ = nullptr;
    bool idleInEngine_ = true;
    bool idleHandler_ = false;               // the idle loop entered a tick's handler last
    uint64_t idleUntilNs_ = 0;               // the end of that tick's idle
    Registers idleRegs_{};                   // the registers that the drain's call keeps
    uint32_t itStepFrom_ = 0;                // a step of an IT block's instruction runs from here,
    uint32_t itStepState_ = 0;               // and leaves this IT state after it
    FaultStatus faultStatus_;
    std::vector<std::unique_ptr<ControlSpace>> controlSpace_;
    uint32_t trapBreakpointPassed_ = 0xFFFFFFFF;  // its breakpoint has run: the trap goes on
    std::optional<Debugger::Access> serviceStore_;  // into a watched range, by the running service
    struct Watchpoint {
        uint32_t address, length;
        bool reads, writes;
        size_t hook;
    };
    std::map<int, Watchpoint> watchpoints_;
    Counting countingUnwatched_ = Counting::PerBlock;
    int nextWatchpoint_ = 1;

    // Snapshots (machine_state.cpp).
    struct NamedPart {
        std::string name;
        StatePart* part;
    };
    std::map<uint32_t, NamedPart> stateParts_;
    uint32_t nextStatePart_ = 2;                        // 1 is SysTick's
    std::vector<std::pair<uint32_t, uint32_t>> stateRegions_;  // base, size
    unsigned runs_ = 0;                                 // runUntil under way
    unsigned idles_ = 0;                                // idleUntil under way
    unsigned eventsRunning_ = 0;                        // event handlers under way
    const std::string* serving_ = nullptr;              // the Host trap whose handler runs
    bool cutShort_ = false;                             // an exception ended a run part way
};

// Fixed addresses of the machine's own pages.
constexpr uint32_t kTrapPage = 0x00003000;         // trap addresses (their code: a return or a branch)
constexpr uint32_t kHostReturn = kTrapPage;        // return address of host calls
constexpr uint32_t kStubPage = 0x00004000;         // the machine's own code
constexpr uint32_t kClearExclusiveStub = kStubPage + 0xFF8;  // clrex; ldr.w pc, [the word below]
constexpr uint32_t kStubLiteral = kStubPage + 0x1000;        // the stub's target, a data page
constexpr uint32_t kExcReturnPage = 0xFFFFF000;    // EXC_RETURN targets (never executed)
constexpr uint32_t kMainStackTop = 0x20010000;     // resident firmware's stack, 64 KiB below
constexpr uint32_t kMainStackSize = 0x10000;

}  // namespace sim
