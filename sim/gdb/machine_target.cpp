#include "gdb/machine_target.h"

#include <unicorn/unicorn.h>

namespace gdb {

namespace {

// Unicorn's numbers for the registers of the target description, in order.
constexpr int kUcRegisters[kRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,     UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,     UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

constexpr uint32_t kThumbBit = 0x01000000;
// How often, in wall time, a running panel looks for GDB's interrupt.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

}  // namespace

int signalOf(sim::Fatal::Kind kind)
{
    using Kind = sim::Fatal::Kind;
    switch (kind) {
    case Kind::UnmappedAccess:
    case Kind::ProtectedAccess:
    case Kind::NullCall: return kSigSegv;
    case Kind::BadVector:
    case Kind::BadExceptionReturn: return kSigIll;
    case Kind::Stopped: return kSigInt;
    case Kind::StuckInHandler:
    case Kind::StuckInLoop:
    case Kind::Peripheral: return kSigAbrt;
    }
    return kSigAbrt;
}

MachineTarget::MachineTarget(sim::Machine& machine, const std::string& host, uint16_t port, Server::Log log,
                             const std::atomic<bool>* stop)
    : machine_(machine), server_(*this, host, port, std::move(log), stop), stop_(stop)
{
    machine_.setDebugger(this);
}

MachineTarget::~MachineTarget() { machine_.setDebugger(nullptr); }

void MachineTarget::haltAtStart()
{
    waitForGdb_ = true;
    machine_.requestHalt(Halt::Requested);
}

uint32_t MachineTarget::readRegister(unsigned number)
{
    return number < kRegisterCount ? machine_.reg(kUcRegisters[number]) : 0;
}

void MachineTarget::writeRegister(unsigned number, uint32_t value)
{
    if (number >= kRegisterCount) return;
    if (number == kPc) {
        machine_.setPc(value);
    } else if (number == kXpsr) {
        // The M-profile core runs Thumb code only.
        machine_.setReg(UC_ARM_REG_XPSR, value | kThumbBit);
    } else {
        machine_.setReg(kUcRegisters[number], value);
    }
}

bool MachineTarget::readMemory(uint32_t address, std::span<uint8_t> data)
{
    return machine_.debugRead(address, data.data(), data.size());
}

bool MachineTarget::writeMemory(uint32_t address, std::span<const uint8_t> data)
{
    return machine_.debugWrite(address, data.data(), data.size());
}

bool MachineTarget::insertBreakpoint(uint32_t address)
{
    uint16_t code = 0;
    if (!machine_.debugRead(address, &code, sizeof code)) return false;
    machine_.addBreakpoint(address, [this] { machine_.requestHalt(Halt::Breakpoint); });
    return true;
}

bool MachineTarget::removeBreakpoint(uint32_t address)
{
    machine_.removeBreakpoint(address);
    return true;
}

bool MachineTarget::insertWatchpoint(Watch kind, uint32_t address, uint32_t length)
{
    const auto key = std::make_tuple(kind, address, length);
    if (watchpoints_.count(key) != 0) return true;
    uint8_t probe = 0;
    if (!machine_.debugRead(address, &probe, 1)) return false;
    watchpoints_[key] = machine_.addWatchpoint(address, length, kind != Watch::Write, kind != Watch::Read);
    return true;
}

bool MachineTarget::removeWatchpoint(Watch kind, uint32_t address, uint32_t length)
{
    const auto it = watchpoints_.find(std::make_tuple(kind, address, length));
    if (it == watchpoints_.end()) return false;
    machine_.removeWatchpoint(it->second);
    watchpoints_.erase(it);
    return true;
}

void MachineTarget::step()
{
    if (!dead_) machine_.stepInstruction();
}

void MachineTarget::halt()
{
    if (!dead_) machine_.requestHalt(Halt::Requested);
}

void MachineTarget::poll()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextPoll_) return;
    nextPoll_ = now + kPollInterval;
    server_.poll();
}

void MachineTarget::halted(Halt why, const Access& access)
{
    Stop stop;
    switch (why) {
    case Halt::Requested:
        stop.reason = Stop::Reason::Halted;
        // GDB's interrupt, or the halt that a new connection or --gdb-wait asked for.
        stop.signal = server_.inSession() ? kSigInt : kSigTrap;
        break;
    case Halt::Breakpoint: stop.reason = Stop::Reason::Breakpoint; break;
    case Halt::Step: stop.reason = Stop::Reason::Step; break;
    case Halt::Watchpoint: {
        stop.reason = Stop::Reason::Watchpoint;
        stop.address = access.address;
        // The kind GDB set for the range the access hit.
        for (const auto& [key, id] : watchpoints_) {
            const auto& [kind, address, length] = key;
            const bool hit = access.address >= address && access.address - address < length;
            if (hit && (kind == Watch::Access || (kind == Watch::Write) == access.write)) {
                stop.watch = kind;
                break;
            }
        }
        break;
    }
    }
    server_.stopped(stop, waitForGdb_);
    waitForGdb_ = false;
    if (killed_) machine_.fatal(sim::Fatal::Kind::Stopped, "killed from GDB");
}

void MachineTarget::fatal(const sim::Fatal& fatal)
{
    if (fatal.kind == sim::Fatal::Kind::Stopped) return;
    dead_ = true;
    Stop stop;
    stop.reason = Stop::Reason::Fault;
    stop.signal = signalOf(fatal.kind);
    stop.message = fatal.what();
    // GDB may look around and try to go on: every resume meets the same stop.
    bool first = true;
    do {
        server_.stopped(stop, first);
        first = false;
    } while (server_.inSession() && !killed_ && !(stop_ != nullptr && stop_->load()));
}

}  // namespace gdb
