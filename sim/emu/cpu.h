// What the emulated Cortex-M3 and everything around it speak in: the clock,
// exception numbers, memory protections, the core's registers by the
// project's own numbering, a fatal state, a device on the bus, and the
// debugger's view of the CPU. The machine itself is machine.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim {

constexpr uint64_t kClockHz = 50'000'000;
constexpr uint64_t kNsPerInstruction = 1'000'000'000 / kClockHz;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kNsPerMs = 1'000'000;

// 0x0000ABCD: addresses and words in reports.
std::string hex(uint32_t value);

// Exception numbers of the Cortex-M3.
enum : unsigned {
    EXC_NMI = 2,
    EXC_HARD_FAULT = 3,
    EXC_SVCALL = 11,
    EXC_SYSTICK = 15,
    EXC_EXTERNAL_0 = 16,
};

// Memory protections for map().
enum : unsigned { MEM_READ = 1, MEM_WRITE = 2, MEM_EXEC = 4, MEM_ALL = 7 };

// A fatal state of the emulated panel: the run cannot go on.
class Fatal : public std::runtime_error {
public:
    enum class Kind {
        StuckInHandler,      // a handler branches to itself (which one: `function`)
        StuckInLoop,         // thread code branches to itself
        UnmappedAccess,      // read, write or fetch outside mapped memory (`address`)
        ProtectedAccess,     // write to read-only memory, fetch from data
        NullCall,            // a branch to address 0: a call through a null slot
        BadVector,           // an exception whose vector word is not a Thumb address
        BadExceptionReturn,  // an EXC_RETURN value that the panel does not use
        Peripheral,          // a peripheral model failed
    };
    Fatal(Kind what, const std::string& report, uint32_t at, uint32_t accessed, std::string inFunction)
        : std::runtime_error(report), kind(what), pc(at), address(accessed), function(std::move(inFunction))
    {
    }
    Kind kind;
    uint32_t pc;
    uint32_t address;
    std::string function;  // image function at pc, "" when unknown
};

// The core's registers, numbered as GDB's target description for the
// M-profile numbers them: r0-r12, sp, lr, pc, xpsr, then the special ones.
enum class CpuReg : unsigned {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    Sp, Lr, Pc, Xpsr,
    Msp, Psp, Primask, Basepri, Faultmask, Control,
};
constexpr unsigned kRegisterCount = 23;
// The xPSR's T bit: an M-profile core runs Thumb code only.
constexpr uint32_t kXpsrThumb = 0x01000000;
// Argument and result registers of a call, r0-r3, by index.
constexpr CpuReg argumentRegister(unsigned index) { return static_cast<CpuReg>(index); }

struct Registers {
    uint32_t r[13];
    uint32_t sp, lr, pc, xpsr;
};

// A simulated device on the bus; see the peripheral API above.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

// A debugger on the machine (debug.cpp). It sees the CPU halted between two
// instructions of the image, never in the machine's own pages, and virtual
// time stands still while it is halted.
class Debugger {
public:
    enum class Halt { Requested, Breakpoint, Step, Watchpoint };
    // The data access that hit a watchpoint.
    struct Access {
        uint32_t address = 0;
        bool write = false;
    };
    virtual ~Debugger() = default;
    // Between slices and while idle, at least once per event: it may call
    // requestHalt() (an interrupt from the debugger), or throw to end the run.
    virtual void poll() = 0;
    // True when poll() would do nothing now: a caller may then leave the
    // poll for the next one (the idle loop inside the engine does).
    virtual bool quiet() const { return false; }
    // The CPU halted before the instruction at PC; the debugger returns to
    // let it go on. It may throw Fatal to end the run.
    virtual void halted(Halt why, const Access& access) = 0;
};

}  // namespace sim
