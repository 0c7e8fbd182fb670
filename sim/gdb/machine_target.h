// The GDB stub on the emulated panel: the panel's run control as a GDB
// target, one more front end beside the live view and panel-sim's loop.
//
//   gdb::MachineTarget debug(control, "127.0.0.1", 3333, log);
//   debug.haltAtStart();             // --gdb-wait: GDB gets the CPU before the first instruction
//   control.boot(); control.resume(); sim::RunEnd end = control.serve(0);
//   debug.exited(0);
//
// GDB's halts, steps and breakpoints are the run control's, so whoever else
// drives the panel sees them: a page shows GDB's halt, a pause from the page
// is a stop that GDB sees, and going on from either side lets the panel run.
// The machine halts only at instructions of the image (see sim::Debugger):
// an interrupt from GDB while the panel idles in the resident firmware takes
// effect at the image's next instruction, at the latest the next tick; a
// panel that stands still (paused) is examined where it is. A fatal state
// stops in GDB with its signal and report, and GDB may examine the panel
// until it lets go. Breakpoints and watchpoints cost nothing while none is
// set. While GDB steps, SysTick and the external interrupts are held back
// until the step halts (`monitor step-irq on` lets them in); a continue,
// with the breakpoints GDB sets for `next` and `finish`, takes them as
// ever. `monitor help` lists the monitor commands; the memory map names the
// image's code region as flash, which `load` writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "gdb/server.h"
#include "gdb/target.h"
#include "history.h"
#include "machine.h"
#include "run_control.h"

namespace gdb {

class MachineTarget : public Target, public sim::RunControl::Listener {
public:
    // Listens at once; throws std::runtime_error when it cannot. Made on
    // the panel's thread.
    MachineTarget(sim::RunControl& control, const std::string& host, uint16_t port, Server::Log log);
    ~MachineTarget() override;

    Server& server() { return server_; }

    // Halts before the next instruction of the image and waits there for GDB.
    void haltAtStart();
    // The run is over: a GDB waiting for a stop hears that it exited.
    void exited(int code) { server_.exited(code); }
    // Backward steps and continues go through `history` (null: none).
    void setHistory(sim::History* history) { history_ = history; }
    // True once the run has ended in a fatal state and a GDB still examines it.
    bool examining() const { return dead_ && server_.inSession() && !killed_; }

    // Target
    uint32_t readRegister(unsigned number) override;
    void writeRegister(unsigned number, uint32_t value) override;
    bool readMemory(uint32_t address, std::span<uint8_t> data) override;
    bool writeMemory(uint32_t address, std::span<const uint8_t> data) override;
    bool insertBreakpoint(uint32_t address) override;
    bool removeBreakpoint(uint32_t address) override;
    bool insertWatchpoint(Watch kind, uint32_t address, uint32_t length) override;
    bool removeWatchpoint(Watch kind, uint32_t address, uint32_t length) override;
    void resume() override;
    void step() override;
    void halt() override;
    void kill() override;
    std::optional<std::string> monitor(std::string_view command) override;
    bool reverseSupported() override { return history_ != nullptr; }
    bool reverseStep() override;
    bool reverseContinue() override;
    std::string memoryMap() override;
    bool eraseFlash(uint32_t address, uint32_t length) override;

    // sim::RunControl::Listener
    void stateChanged(const sim::RunState& state) override;

private:
    // The stop GDB is told of for a panel that stands still as `state`.
    Stop stopOf(const sim::RunState& state) const;
    // Tells GDB, after the packet in hand, of where the panel stands still.
    void tellStill();

    sim::RunControl& control_;
    sim::Machine& machine_;
    Server server_;
    bool dead_ = false;     // after a fatal state: nothing runs any more
    bool killed_ = false;
    sim::History* history_ = nullptr;
    std::map<std::tuple<Watch, uint32_t, uint32_t>, int> watchpoints_;
};

// The signal that GDB shows for a fatal state.
int signalOf(sim::Fatal::Kind kind);

}  // namespace gdb
