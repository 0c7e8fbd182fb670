#include "gdb/machine_target.h"

namespace gdb {

// GDB's register numbers of the target description are the machine's own.
static_assert(kRegisterCount == sim::kRegisterCount && kPc == unsigned(sim::CpuReg::Pc) &&
              kXpsr == unsigned(sim::CpuReg::Xpsr) && kControl == unsigned(sim::CpuReg::Control));

int signalOf(sim::Fatal::Kind kind)
{
    using Kind = sim::Fatal::Kind;
    switch (kind) {
    case Kind::UnmappedAccess:
    case Kind::ProtectedAccess:
    case Kind::NullCall: return kSigSegv;
    case Kind::BadVector:
    case Kind::BadExceptionReturn: return kSigIll;
    case Kind::StuckInHandler:
    case Kind::StuckInLoop:
    case Kind::Peripheral: return kSigAbrt;
    }
    return kSigAbrt;
}

MachineTarget::MachineTarget(sim::RunControl& control, const std::string& host, uint16_t port, Server::Log log)
    : control_(control),
      machine_(control.machine()),
      server_(*this, host, port, std::move(log), [&control](std::function<void()> job) { control.post(std::move(job)); })
{
    control_.addListener(*this);
    server_.onConnect([this]() -> std::optional<Stop> {
        const sim::RunState& state = control_.current();
        if (!state.stopped()) return std::nullopt;
        return stopOf(state);
    });
}

MachineTarget::~MachineTarget() { control_.removeListener(*this); }

void MachineTarget::haltAtStart() { control_.haltAtNextInstruction(); }

Stop MachineTarget::stopOf(const sim::RunState& state) const
{
    using W = sim::RunState::Why;
    Stop stop;
    if (state.kind == sim::RunState::Kind::Ended) {
        if (state.why == W::Fatal) {
            stop.reason = Stop::Reason::Fault;
            stop.signal = state.fatal ? signalOf(state.fatal->kind) : kSigAbrt;
            stop.message = state.report;
        } else {
            stop.reason = Stop::Reason::Exited;
        }
        return stop;
    }
    switch (state.why) {
    case W::Breakpoint:
    case W::Until: stop.reason = Stop::Reason::Breakpoint; break;
    case W::Step: stop.reason = Stop::Reason::Step; break;
    case W::Watchpoint: {
        stop.reason = Stop::Reason::Watchpoint;
        stop.address = state.access.address;
        // The kind GDB set for the range the access hit.
        for (const auto& [key, id] : watchpoints_) {
            const auto& [kind, address, length] = key;
            const bool hit = state.access.address >= address && state.access.address - address < length;
            if (hit && (kind == Watch::Access || (kind == Watch::Write) == state.access.write)) {
                stop.watch = kind;
                break;
            }
        }
        break;
    }
    default:
        // A pause or a halt on request: GDB's interrupt, or someone else's
        // stop (a page's pause, the halt before the first instruction).
        stop.reason = Stop::Reason::Halted;
        stop.signal = server_.inSession() ? kSigInt : kSigTrap;
        break;
    }
    return stop;
}

uint32_t MachineTarget::readRegister(unsigned number)
{
    // The stub's numbers are the machine's.
    return number < kRegisterCount ? machine_.reg(static_cast<sim::CpuReg>(number)) : 0;
}

void MachineTarget::writeRegister(unsigned number, uint32_t value)
{
    if (number >= kRegisterCount) return;
    if (number == kPc) {
        machine_.setPc(value);
    } else if (number == kXpsr) {
        // The M-profile core runs Thumb code only.
        machine_.setReg(sim::CpuReg::Xpsr, value | sim::kXpsrThumb);
    } else {
        machine_.setReg(static_cast<sim::CpuReg>(number), value);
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
    control_.addBreakpoint(address);
    return true;
}

bool MachineTarget::removeBreakpoint(uint32_t address)
{
    control_.removeBreakpoint(address);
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

void MachineTarget::tellStill()
{
    control_.post([this] {
        const sim::RunState& state = control_.current();
        if (state.stopped()) server_.stopped(stopOf(state));
    });
}

void MachineTarget::resume()
{
    // GDB may look around an ended run and try to go on: every resume meets the same stop.
    if (dead_) return tellStill();
    control_.resume();
}

void MachineTarget::step()
{
    if (dead_) return tellStill();
    control_.go(sim::RunControl::Go::instruction());
}

void MachineTarget::halt()
{
    // A panel that already stands still (paused from a page, or inside a
    // pause still on its way) is where GDB looks.
    if (control_.current().stopped()) return tellStill();
    control_.halt();
}

void MachineTarget::kill()
{
    killed_ = true;
    control_.end(sim::RunState::Why::Killed);
}

void MachineTarget::stateChanged(const sim::RunState& state)
{
    if (state.kind == sim::RunState::Kind::Running) return;
    if (state.kind == sim::RunState::Kind::Ended) {
        if (state.why != sim::RunState::Why::Fatal) return;  // exited() says how it ended
        dead_ = true;
    }
    server_.stopped(stopOf(state));
}

}  // namespace gdb
