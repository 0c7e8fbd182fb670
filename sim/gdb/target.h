// What the GDB stub needs of the machine it debugs: a halted Cortex-M3 whose
// registers and memory it reads and writes, with breakpoints and data
// watchpoints, that runs or steps one instruction when told and says why it
// stopped.
//
// Contract. The stub calls the register, memory, breakpoint and execution
// functions only while the target is halted, except halt(), which it calls
// while the target runs. resume() and step() only say what happens next: the
// target runs once the stub hands control back to it, and tells the stub
// about the next stop. None of the functions may throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gdb {

// Register numbers of the target description: the M-profile core registers,
// then the system registers. All are 32 bits wide.
enum Register : unsigned {
    kR0 = 0,
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp = 17,
    kPsp = 18,
    kPrimask = 19,
    kBasepri = 20,
    kFaultmask = 21,
    kControl = 22,
    kRegisterCount = 23,
};

// Data watchpoints, numbered as GDB's Z2, Z3 and Z4 packets number them.
enum class Watch { Write = 2, Read = 3, Access = 4 };

// GDB's signal numbers for stop replies.
enum Signal : int {
    kSigInt = 2,
    kSigIll = 4,
    kSigTrap = 5,
    kSigAbrt = 6,
    kSigSegv = 11,
};

// Why the target stopped.
struct Stop {
    enum class Reason {
        Halted,      // on request: GDB's interrupt, or the halt before the first instruction
        Breakpoint,  // before the instruction at a breakpoint
        Step,        // one instruction done
        Watchpoint,  // after the instruction that accessed a watched range
        Fault,       // a fatal state: the target cannot go on
        Exited,      // the run is over
    };
    Reason reason = Reason::Halted;
    int signal = kSigTrap;
    Watch watch = Watch::Write;   // Watchpoint: which kind was hit
    uint32_t address = 0;         // Watchpoint: the data address accessed
    std::string message;          // Fault: the report, shown in GDB's console
    int exitCode = 0;             // Exited
    bool historyBegins = false;   // a backward run reached the start of what the target keeps
};

class Target {
public:
    virtual ~Target() = default;

    virtual uint32_t readRegister(unsigned number) = 0;
    virtual void writeRegister(unsigned number, uint32_t value) = 0;
    // False when any byte of the range is outside what the target maps.
    virtual bool readMemory(uint32_t address, std::span<uint8_t> data) = 0;
    virtual bool writeMemory(uint32_t address, std::span<const uint8_t> data) = 0;

    // Breakpoints stop before the instruction at `address` runs; watchpoints
    // stop after an instruction that accessed [address, address + length).
    // False when the target cannot set (or does not have) one.
    virtual bool insertBreakpoint(uint32_t address) = 0;
    virtual bool removeBreakpoint(uint32_t address) = 0;
    virtual bool insertWatchpoint(Watch kind, uint32_t address, uint32_t length) = 0;
    virtual bool removeWatchpoint(Watch kind, uint32_t address, uint32_t length) = 0;

    virtual void resume() = 0;
    virtual void step() = 0;
    virtual void halt() = 0;
    // Ends the run: GDB killed the program.
    virtual void kill() = 0;

    // A `monitor` command (qRcmd): what it prints in GDB's console, each
    // line ending in a newline; nothing for a target without monitor commands.
    virtual std::optional<std::string> monitor(std::string_view command)
    {
        (void)command;
        return std::nullopt;
    }
    // Going backwards, for a target that keeps its past: like step() and
    // resume(), one instruction back, or back to the last breakpoint or
    // watchpoint hit (or the start of what is kept). False when the target
    // cannot go back from where it stands: the stub then replies at once
    // that its past begins here.
    virtual bool reverseSupported() { return false; }
    virtual bool reverseStep() { return false; }
    virtual bool reverseContinue() { return false; }
    // GDB's memory-map document (qXfer:memory-map:read), "" for none.
    virtual std::string memoryMap() { return ""; }
    // Erases [address, address + length) of a flash region for `load`.
    virtual bool eraseFlash(uint32_t address, uint32_t length)
    {
        (void)address;
        (void)length;
        return false;
    }
};

}  // namespace gdb
