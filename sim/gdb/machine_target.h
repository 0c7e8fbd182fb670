// The GDB stub on the emulated panel's machine: the machine as a GDB
// target, and the stub's server driven from the machine's run loop.
//
//   gdb::MachineTarget debug(panel.machine(), "127.0.0.1", 3333, log, &stop);
//   debug.haltAtStart();            // --gdb-wait: GDB gets the CPU before the first instruction
//   try { panel.boot(); ... } catch (const sim::Fatal& f) { debug.fatal(f); }
//   debug.exited(0);
//
// The machine halts only at instructions of the image (see sim::Debugger):
// an interrupt from GDB while the panel idles in the resident firmware
// takes effect at the image's next instruction, at the latest the next
// tick. Breakpoints and watchpoints cost nothing while none is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "gdb/server.h"
#include "gdb/target.h"
#include "machine.h"

namespace gdb {

class MachineTarget : public Target, public sim::Debugger {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    MachineTarget(sim::Machine& machine, const std::string& host, uint16_t port, Server::Log log,
                  const std::atomic<bool>* stop);
    ~MachineTarget() override;

    Server& server() { return server_; }

    // Halts before the next instruction of the image and waits there for GDB.
    void haltAtStart();
    // The run ended in a fatal state: GDB (waited for when none is
    // connected) sees it as a stop with a signal and examines the machine
    // until it detaches, kills the run or goes away.
    void fatal(const sim::Fatal& fatal);
    // The run is over: a GDB waiting for a stop hears that it exited.
    void exited(int code) { server_.exited(code); }

    // Target
    uint32_t readRegister(unsigned number) override;
    void writeRegister(unsigned number, uint32_t value) override;
    bool readMemory(uint32_t address, std::span<uint8_t> data) override;
    bool writeMemory(uint32_t address, std::span<const uint8_t> data) override;
    bool insertBreakpoint(uint32_t address) override;
    bool removeBreakpoint(uint32_t address) override;
    bool insertWatchpoint(Watch kind, uint32_t address, uint32_t length) override;
    bool removeWatchpoint(Watch kind, uint32_t address, uint32_t length) override;
    void resume() override {}
    void step() override;
    void halt() override;
    void kill() override { killed_ = true; }

    // sim::Debugger
    void poll() override;
    void halted(Halt why, const Access& access) override;

private:
    sim::Machine& machine_;
    Server server_;
    const std::atomic<bool>* stop_;
    bool waitForGdb_ = false;
    bool dead_ = false;     // after a fatal state: nothing runs any more
    bool killed_ = false;
    std::map<std::tuple<Watch, uint32_t, uint32_t>, int> watchpoints_;
    std::chrono::steady_clock::time_point nextPoll_{};
};

// The signal that GDB shows for a fatal state.
int signalOf(sim::Fatal::Kind kind);

}  // namespace gdb
