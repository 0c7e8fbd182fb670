// The simulated resident firmware: the service table whose address stands
// at 0x0000182C, served by host code through traps.
//
// The entries and their offsets come from panel/service_entries.h, the list
// that the image's binding is made from.
//
// - Widget runtime: each entry is a counting trampoline that jumps, with
//   arguments and return address untouched, to the image's own RAM_
//   implementation of the same name, so the image cannot tell.
// - Display sub-table: types 0..3 each with an init entry and a DisplayDriver
//   record over a Framebuffer (type 1: 320 x 240); the image-draw entry
//   jumps to the image's GrImageDraw.
// - Panel LED, beeper, root registration, user flash, the serial entries
//   uart_Open, uart_Close and uart_BinSendCmd; every other entry (the other
//   serial entries, the remote-I/O module entries, offsets that the image
//   does not read) answers 0 and does nothing.
//
// Every call is counted by entry name; calls other than the drawing entries
// and the widget trampolines are also recorded with their arguments. The
// drawing entries return nothing and leave r0 as it was; the others that do
// nothing answer 0. Entries are served inside the engine
// (Machine::TrapKind::InEngine; the trampolines are jump traps,
// Machine::TrapKind::Jump), except uart_BinSendCmd, during which time passes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framebuffer.h"
#include "machine.h"
#include "panel/image_layout.h"
#include "serial.h"
#include "user_flash.h"

namespace sim {

// Addresses of the resident area.
constexpr uint32_t kServiceTablePointer = SERVICE_TABLE_POINTER;
constexpr uint32_t kResidentData = 0x00001000;  // read-only to the image, 8 KiB
constexpr uint32_t kServiceTable = 0x00002000;
constexpr uint32_t kDisplayTable = 0x00002200;
constexpr uint32_t kDriverRecords = 0x00002300;  // 0x40 bytes per display type
constexpr unsigned kDisplayTypes = 4;

struct ServiceCall {
    std::string name;
    std::vector<uint32_t> args;
    uint64_t timeNs;
};

class Resident {
public:
    using SymbolLookup = std::function<std::optional<uint32_t>(const std::string&)>;

    // Builds the table in the machine's memory. `symbol` finds the image's
    // RAM_ widget functions and GrImageDraw; a missing RAM_ function throws.
    Resident(Machine& machine, SerialPorts& serial, UserFlash& flash, const SymbolLookup& symbol);

    uint32_t tableAddress() const { return kServiceTable; }
    // The table word at byte offset `offset`.
    uint32_t entry(uint32_t offset) const;
    uint32_t driverRecord(unsigned type) const { return kDriverRecords + 0x40 * type; }

    Framebuffer& display(unsigned type) { return *displays_.at(type); }
    // The display that the image initialised last (type 1 until then).
    Framebuffer& screen() { return *displays_.at(activeDisplay_); }
    unsigned activeDisplay() const { return activeDisplay_; }
    // Called after each Flush, with the flushed display, inside the engine:
    // it must not call into the image or let time pass.
    void setFlushHandler(std::function<void(const Framebuffer&)> fn) { onFlush_ = std::move(fn); }

    uint64_t count(const std::string& entry) const;
    // Every entry by name with its count, uncalled ones at 0.
    const std::map<std::string, uint64_t>& counts() const { return counts_; }
    const std::vector<ServiceCall>& calls() const { return calls_; }
    std::vector<ServiceCall> callsOf(const std::string& entry) const;
    void clearCalls();

    uint32_t ledState() const { return ledState_; }
    uint32_t registeredRoot() const { return root_; }

    // Snapshots: the LED, the root, the active display, the counts, the
    // recorded calls and the displays (see Framebuffer).
    void saveState(StateWriter& out) const;
    std::function<void()> loadState(StateReader& in);

private:
    using Args = std::array<uint32_t, 8>;
    using Handler = std::function<uint32_t(const Args& args)>;
    // A service that returns nothing (Result::None) leaves r0 as the
    // caller had it: the drawing entries, called hundreds of times a
    // repaint, so make no register write through the engine.
    enum class Result { Value, None };
    // Served inside the engine unless `kind` says otherwise.
    uint32_t service(const std::string& name, unsigned argCount, Handler handler, bool record = true,
                     Machine::TrapKind kind = Machine::TrapKind::InEngine, Result returns = Result::Value);
    uint32_t trampoline(const std::string& name, uint32_t target);
    unsigned displayOf(uint32_t driverData) const;
    void buildDisplays(const SymbolLookup& symbol);
    uint32_t sendCommand(const Args& a);

    Machine& m_;
    SerialPorts& serial_;
    UserFlash& flash_;
    std::vector<std::unique_ptr<Framebuffer>> displays_;
    unsigned activeDisplay_ = 1;
    std::function<void(const Framebuffer&)> onFlush_;
    std::map<std::string, uint64_t> counts_;  // nodes stay put: traps keep pointers
    std::vector<ServiceCall> calls_;
    uint32_t ledState_ = 0;
    uint32_t root_ = 0;
};

}  // namespace sim
