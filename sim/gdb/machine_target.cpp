/*
 * Connects a GDB server to the run control of an emulated panel. GDB's requests arrive in the
 * methods here, which act on control_ for running, halting and breakpoints, and on machine_ for
 * registers, memory and watchpoints. Stops travel the other way: stateChanged() hears of a new
 * state, stopOf() translates it and server_ reports it. When a request finds the panel already
 * standing still, tellStill() posts the report instead. A fatal end sets dead_, after which
 * resume, step and the reverse commands leave the machine alone, while registers and memory stay
 * open to GDB.
 */
#include "gdb/machine_target.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "journal.h"
#include "panel.h"
#include "png_file.h"

namespace gdb {

// GDB's register numbers of the target description are the machine's own.
static_assert(kRegisterCount == sim::kRegisterCount && kPc == unsigned(sim::CpuReg::Pc) &&
              kXpsr == unsigned(sim::CpuReg::Xpsr) && kControl == unsigned(sim::CpuReg::Control));

int signalOf(sim::Fatal::Kind kind)
{
    using Kind = sim::Fatal::Kind;
    // Without a default label, a compiler can warn of a kind that is not handled. The return after
    // the switch covers values outside the enum.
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
    // Registered in the body, when server_ is built, because stateChanged() uses it.
    control_.addListener(*this);
    machine_.setStepsHoldInterrupts(true);
    // A GDB that connects to a panel standing still gets its stop from here, as no state change
    // would follow to report it. For a running panel there is no stop to give.
    server_.onConnect([this]() -> std::optional<Stop> {
        const sim::RunState& state = control_.current();
        if (!state.stopped()) return std::nullopt;
        return stopOf(state);
    });
}

// The control holds a reference to this listener, so it must let go before the members are
// destroyed, and must itself outlive this object.
MachineTarget::~MachineTarget() { control_.removeListener(*this); }

void MachineTarget::haltAtStart() { control_.haltAtNextInstruction(); }

Stop MachineTarget::stopOf(const sim::RunState& state) const
{
    using W = sim::RunState::Why;
    Stop stop;
    if (state.kind == sim::RunState::Kind::Ended) {
        if (state.why == W::Fatal) {
            stop.reason = Stop::Reason::Fault;
            // A fatal end without details still needs a signal, so it falls back to SIGABRT.
            stop.signal = state.fatal ? signalOf(state.fatal->kind) : kSigAbrt;
            stop.message = state.report;
        } else {
            stop.reason = Stop::Reason::Exited;
        }
        return stop;
    }
    // Set for every stop of a run that has not ended, whatever its reason, so GDB can tell that
    // there is nothing further back.
    stop.historyBegins = history_ != nullptr && history_->atStart();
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
            // The start is subtracted from the access address, so a range at the top of the
            // address space cannot wrap. With a start of 0x20000000 and length 4, an access at
            // 0x20000002 gives 2 and hits, one at 0x20000004 gives 4 and misses.
            const bool hit = state.access.address >= address && state.access.address - address < length;
            // Access matches both directions. Otherwise both sides must agree: a Write watch needs
            // a write, and a Read watch gives false on the left, so it needs a read. The first
            // match in key order wins.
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
    // Unknown numbers are ignored, as readRegister() answers them with 0.
    if (number >= kRegisterCount) return;
    if (number == kPc) {
        machine_.setPc(value);
    } else if (number == kXpsr) {
        // The M-profile core runs Thumb code only.
        machine_.setReg(sim::CpuReg::Xpsr, value | sim::kXpsrThumb);
    } else {
        machine_.setReg(static_cast<sim::CpuReg>(number), value);
    }
    // The journal gets the value read back from the machine, not the one GDB sent, because the two
    // can differ: xPSR has the Thumb bit added above. There may be no journal.
    if (sim::Journal* journal = control_.panel().journal()) {
        const auto reg = static_cast<sim::CpuReg>(number);
        journal->setRegister(reg, machine_.reg(reg));
    }
}

bool MachineTarget::readMemory(uint32_t address, std::span<uint8_t> data)
{
    return machine_.debugRead(address, data.data(), data.size());
}

bool MachineTarget::writeMemory(uint32_t address, std::span<const uint8_t> data)
{
    // Only a write that succeeded goes into the journal.
    if (!machine_.debugWrite(address, data.data(), data.size())) return false;
    if (sim::Journal* journal = control_.panel().journal()) journal->wrote(address, data);
    return true;
}

bool MachineTarget::reverseStep()
{
    // Nothing moves after a fatal end, without a history, or when the history cannot go back;
    // false tells the caller so.
    if (dead_ || history_ == nullptr || !history_->canGoBack()) return false;
    history_->stepBack();
    return true;
}

bool MachineTarget::reverseContinue()
{
    if (dead_ || history_ == nullptr || !history_->canGoBack()) return false;
    history_->continueBack();
    return true;
}

bool MachineTarget::insertBreakpoint(uint32_t address)
{
    // Two bytes are the shortest Thumb instruction. The value is not used: the read only shows
    // whether there is memory at the address.
    uint16_t code = 0;
    if (!machine_.debugRead(address, &code, sizeof code)) return false;
    control_.addBreakpoint(address);
    return true;
}

bool MachineTarget::removeBreakpoint(uint32_t address)
{
    // Succeeds for an address without a breakpoint too, unlike removeWatchpoint().
    control_.removeBreakpoint(address);
    return true;
}

bool MachineTarget::insertWatchpoint(Watch kind, uint32_t address, uint32_t length)
{
    const auto key = std::make_tuple(kind, address, length);
    // Adding the same watchpoint again would overwrite its id, and the first one could no longer
    // be removed.
    if (watchpoints_.count(key) != 0) return true;
    uint8_t probe = 0;
    if (!machine_.debugRead(address, &probe, 1)) return false;
    // The two flags select reads and writes: Read gives true and false, Write gives false and
    // true, Access gives true twice.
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
    // The state is looked at when the job runs, not when it is posted: if the panel has gone on in
    // between, no stop is sent.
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
    // Makes examining() false even after a fatal end, so that a killed session no longer counts as
    // one that looks at the panel.
    killed_ = true;
    control_.end(sim::RunState::Why::Killed);
}

namespace {

constexpr const char* kMonitorHelp =
    "monitor commands:\n"
    "  help               this list\n"
    "  reset              boot the image again, halted before ResetISR's first instruction\n"
    "  halt               halt the panel (GDB's Ctrl-C does too); says where it stands\n"
    "  time               virtual time, instructions and ticks\n"
    "  screenshot FILE    write the display as a PNG file\n"
    "  services           the resident firmware's entries and their trap addresses\n"
    "  step-irq [on|off]  whether interrupts come in while GDB steps (off at first)\n";

std::vector<std::string> words(std::string_view text)
{
    // Splits at white space and knows no quotes, so a file name with a space becomes two words and
    // screenshot refuses it.
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// The returned text is the answer to GDB. Most commands match only with the right number of words,
// so "reset now" falls through to the unknown command at the end.
std::optional<std::string> MachineTarget::monitor(std::string_view command)
{
    const std::vector<std::string> w = words(command);
    sim::Panel& panel = control_.panel();
    const auto where = [&] {
        const uint32_t pc = machine_.pc();
        const std::string in = panel.functionAt(pc);
        return sim::hex(pc) + (in.empty() ? "" : " in " + in);
    };
    if (w.empty() || w[0] == "help") return kMonitorHelp;
    const std::string& name = w[0];
    const bool noArguments = w.size() == 1;
    if (name == "reset" && noArguments) {
        if (dead_) return "reset: the run has ended; nothing can run any more\n";
        if (!control_.restart()) return "reset: this panel was not booted under its run control; it cannot boot again\n";
        return "resetting: the panel boots again and halts before ResetISR's first instruction\n";
    }
    if (name == "halt" && noArguments) {
        if (!control_.current().stopped()) control_.halt();
        return "halted at " + where() + "\n";
    }
    if (name == "time" && noArguments) {
        // The remainder is padded to nine digits, or leading zeros would be lost: 1000000005 ns
        // prints as 1.000000005 s.
        const uint64_t ns = machine_.now();
        char line[160];
        std::snprintf(line, sizeof line, "virtual time %llu.%09llu s, %llu instructions, %llu ticks\n",
                      static_cast<unsigned long long>(ns / sim::kNsPerSecond),
                      static_cast<unsigned long long>(ns % sim::kNsPerSecond),
                      static_cast<unsigned long long>(machine_.instructions()),
                      static_cast<unsigned long long>(machine_.ticks()));
        return std::string(line);
    }
    if (name == "screenshot") {
        if (w.size() != 2) return "screenshot: give one FILE (a new or a plain file to write)\n";
        const std::filesystem::path path(w[1]);
        std::error_code error;
        // symlink_status() does not follow links, so a link is refused even when it leads to a
        // plain file. A name that does not exist passes.
        const auto status = std::filesystem::symlink_status(path, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            return "screenshot: " + w[1] + ": not a plain file\n";
        const std::filesystem::path folder = path.parent_path();
        // An empty folder means a bare file name, which goes into the current directory.
        if (!folder.empty() && !std::filesystem::is_directory(folder, error))
            return "screenshot: " + w[1] + ": no folder " + folder.string() + "\n";
        const sim::Framebuffer& screen = panel.screen();
        capture::RgbImage image{screen.width(), screen.height(), screen.rgb()};
        // A failed write becomes an answer to GDB instead of an exception that leaves monitor().
        try {
            capture::writePng(w[1], image);
        } catch (const std::exception& e) {
            return std::string("screenshot: ") + e.what() + "\n";
        }
        return "wrote " + w[1] + " (" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + ")\n";
    }
    if (name == "services" && noArguments) {
        std::string out;
        // Names are kept under the first address of an entry, so addresses inside one come back
        // empty and each entry is listed once.
        for (uint32_t a = sim::kTrapPage; a < sim::kTrapPage + 0x1000; a += 2) {
            const std::string& trap = machine_.trapName(a);
            if (trap.empty()) continue;
            out += "  " + sim::hex(a) + "  " + trap + "\n";
        }
        return out.empty() ? "no services\n" : "service entries (break *ADDRESS stops before one runs):\n" + out;
    }
    if (name == "step-irq" && w.size() <= 2) {
        // Without an argument the command only tells the setting. The machine's flag is the
        // reverse of the word: "on" lets interrupts in, so it clears the hold.
        if (w.size() == 2) {
            if (w[1] != "on" && w[1] != "off") return "step-irq: say on or off\n";
            machine_.setStepsHoldInterrupts(w[1] == "off");
        }
        return std::string("step-irq ") + (machine_.stepsHoldInterrupts() ? "off" : "on") +
               (machine_.stepsHoldInterrupts() ? ": interrupts wait while GDB steps\n"
                                               : ": interrupts come in while GDB steps\n");
    }
    return "unknown monitor command \"" + std::string(command) + "\" (monitor help lists them)\n";
}

std::string MachineTarget::memoryMap()
{
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const sim::Machine::MemoryRegion& r : machine_.memoryRegions()) {
        const std::string start = sim::hex(r.base);
        const std::string length = sim::hex(r.size);
        // GDB writes a flash region by erasing and programming in units of the blocksize, and ram
        // with plain memory writes. Only the region at kCodeBase is named flash.
        if (r.base == sim::kCodeBase) {
            xml += "<memory type=\"flash\" start=\"" + start + "\" length=\"" + length +
                   "\"><property name=\"blocksize\">0x1000</property></memory>\n";
        } else {
            xml += "<memory type=\"ram\" start=\"" + start + "\" length=\"" + length + "\"/>\n";
        }
    }
    return xml + "</memory-map>\n";
}

bool MachineTarget::eraseFlash(uint32_t address, uint32_t length)
{
    // The ends are added in 64 bits: 0xFFFFF000 plus 0x2000 would wrap to 0x1000 in 32 bits and
    // pass for an address below the end.
    if (address < sim::kCodeBase || uint64_t(address) + length > uint64_t(sim::kCodeBase) + sim::kCodeSize)
        return false;
    const std::vector<uint8_t> erased(length, 0xFF);
    // Going through writeMemory() puts the erase into the journal like any other write.
    return writeMemory(address, erased);
}

void MachineTarget::stateChanged(const sim::RunState& state)
{
    if (state.kind == sim::RunState::Kind::Running) return;
    if (state.kind == sim::RunState::Kind::Ended) {
        if (state.why != sim::RunState::Why::Fatal) return;  // exited() says how it ended
        // Set before GDB hears of the stop, so that a resume in answer to it already finds the run
        // dead.
        dead_ = true;
    }
    server_.stopped(stopOf(state));
}

}  // namespace gdb
