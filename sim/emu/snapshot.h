// A snapshot of the whole emulated panel, and its state file.
//
//   sim::Snapshot booted = panel.snapshot();   // at rest: after boot(), between runFor()s
//   panel.runFor(sim::kNsPerSecond);
//   panel.restore(booted);                      // the same second runs again, to the instruction
//   booted.save("booted.state");                // later: panel.restore(sim::Snapshot::load(...))
//
// What it holds: the core's registers (the special ones too), pending
// exceptions, virtual time, the instruction and tick counts, the event
// queue as data, the writable memory (the image's data region, the stack,
// the resident area, the stub's literal page), the message loop, the
// resident firmware (LED, root, active display, service counts and calls,
// the framebuffers drawn on), the serial ports open, the user flash and
// each device's registers and timing. Not the code region: a snapshot
// names its image by a hash, and a panel on another image refuses it.
// Not what lies outside the panel either: the host devices on the COM
// ports (a restore drops the bytes in flight to or from them and says so
// in the panel's log), the trace and log streams, breakpoints, watchpoints
// and the debugger, real-time pacing (it goes on from the restored time).
//
// State file: a 64-byte header, then the state.
//   0  "PANELSTA" magic          8 u32 format version    12 u32 header size (64)
//   16 u64 image hash            24 u64 virtual time ns  32 u64 instructions
//   40 u64 state size            48 u32 CRC-32 of the state
//   52 u32 CRC-32 of bytes 0-51  56 reserved, 0
// Little-endian. A file that is cut short, damaged, of a newer format or
// no state file at all is refused by load() with a one-line reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Snapshot {
public:
    static constexpr uint32_t kFormatVersion = 1;

    Snapshot() = default;  // empty: a restore refuses it

    bool empty() const { return state_.empty(); }
    uint64_t imageHash() const { return imageHash_; }
    uint64_t timeNs() const { return timeNs_; }
    uint64_t instructions() const { return instructions_; }
    // Bytes of state (a state file adds its header).
    size_t size() const { return state_.size(); }

    // Writes the state file: aside first, then renamed into place, so that
    // `path` holds the old file or the new one, never part of one. Throws
    // Error naming `path`.
    void save(const std::string& path) const;
    // Reads a state file; throws Error "PATH: why" for one it cannot take.
    static Snapshot load(const std::string& path);
    // The state as bytes, and a snapshot of such bytes again (a record
    // keeps them); restore() checks them as it does a file's.
    const std::vector<uint8_t>& state() const { return state_; }
    static Snapshot of(uint64_t imageHash, uint64_t timeNs, uint64_t instructions, std::vector<uint8_t> state)
    {
        Snapshot s;
        s.imageHash_ = imageHash;
        s.timeNs_ = timeNs;
        s.instructions_ = instructions;
        s.state_ = std::move(state);
        s.serial_ = newSerial();
        return s;
    }
    // Names these bytes while the program runs (never 0): each snapshot
    // made, loaded or made of bytes has a serial of its own, which its
    // copies share. A restore hands it to the parts (StateReader::source).
    uint64_t serial() const { return serial_; }

private:
    friend class Panel;
    uint64_t imageHash_ = 0;
    uint64_t timeNs_ = 0;
    uint64_t instructions_ = 0;
    std::vector<uint8_t> state_;
    uint64_t serial_ = 0;
    static uint64_t newSerial();
};

}  // namespace sim
