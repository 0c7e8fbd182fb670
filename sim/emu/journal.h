// What reaches the panel from outside, kept with the point of the run at
// which it came, so that the run can be had again without the outside:
// recorded to a file (panel-sim --record) and replayed from it (--replay),
// and kept in memory for a debugger that goes backwards (history.h).
//
// A run of the emulated panel is a function of its start state and these
// inputs alone (virtual time, see machine.h):
//   - answers: what a serial port opened and every exchange gave (the
//     bytes, the line time, the timeout that ran out), whoever served it;
//   - interventions: a touch or a release from a page or a script, a write
//     to memory or a register from a debugger or a script, each at the
//     virtual time and instruction count where it was made; and, at rest
//     between two slices, a restore of a snapshot or a call into the image.
// Pauses, steps and slices are not inputs: they change when the panel runs,
// never what it runs. A checkpoint every second of virtual time holds a
// hash of the panel's state, which a replay compares.
//
// Replaying, answers are taken in their order as the image asks for them,
// and interventions are made again at their points; the record's own
// checks (the request of an exchange, the instruction count at an
// intervention, the hash at a checkpoint) find where a replay leaves it.
// There the journal goes live: the ports go back to their devices or peers
// and new inputs are kept again. For a file's replay, leaving the record is
// a divergence (panel-sim ends the run, exit 1); for a debugger that went
// back, it is the new future that its change made.
//
// Record file (little-endian):
//   "PANELREC" u32 format version, u32 header length H, then H bytes:
//     u64 image hash, u64 start time, u64 start instructions,
//     string options (a line: how the run was started),
//     u32 state length, u32 packed length, packed start state (zlib),
//   u32 CRC-32 of the H bytes; then entries, each
//     u8 kind, u64 virtual time, u64 instructions, u32 length L, L bytes,
//     u32 CRC-32 of all before it in the entry.
// A file whose header is damaged is refused; one that ends in a part of an
// entry (a run that was killed) or whose entry is damaged is replayed up to
// its last whole entry, with a warning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cpu.h"
#include "run_control.h"
#include "serial.h"
#include "snapshot.h"

namespace sim {

class Panel;

struct JournalEntry {
    enum class Kind : uint8_t {
        SerialOpen = 1,  // string settings, u32 handle, u32 messages, strings
        Exchange = 2,    // u32 port, bytes request, u32 expected, u8 ok, bytes reply, u64 ns, u32 frames, frames
        Touch = 3,       // u8 pressed, i32 x, i32 y
        Write = 4,       // u32 address, bytes
        Register = 5,    // u32 CpuReg, u32 value
        Restore = 6,     // packed snapshot (at rest)
        Call = 7,        // u32 address, u32 count, u32 arguments (at rest)
        Checkpoint = 8,  // u64 state hash
        End = 9,         // string why
    };
    Kind kind = Kind::Checkpoint;
    uint64_t timeNs = 0;
    uint64_t instructions = 0;
    std::vector<uint8_t> data;

    bool atRest() const { return kind == Kind::Restore || kind == Kind::Call; }
};

// "touch", "serial exchange", ...
const char* nameOf(JournalEntry::Kind kind);

// A record file, read whole.
struct Record {
    static constexpr uint32_t kFormatVersion = 1;
    uint64_t imageHash = 0;
    std::string options;
    Snapshot start;
    std::vector<JournalEntry> entries;
    std::string warning;  // "" when every byte was taken

    // Throws Error "PATH: why" for a file that is no record or whose header is damaged.
    static Record load(const std::string& path);
};

// The hash of what the image sees and shows: registers, counts, writable
// memory, the screen. Two runs that agree at a checkpoint agree there.
uint64_t stateHash(Panel& panel);

class Journal : private RunControl::Listener {
public:
    // The serial ports' side of the journal, see SerialPorts::setJournal.
    struct OpenAnswer {
        uint32_t handle = 0;
        std::vector<std::string> messages;
    };
    struct ExchangeAnswer {
        SerialPorts::Exchange exchange;
        std::vector<SerialFrame> frames;
    };

    // Makes a touch (pressed) or a release on the panel's touch screen.
    using Touch = std::function<void(bool pressed, int32_t x, int32_t y)>;

    // On the panel's thread; `touch` lands a replayed touch (empty: the
    // panel has no touch screen). Live, keeping nothing, until told.
    Journal(Panel& panel, RunControl& control, Touch touch = {});
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes the record to `path` from here on: the panel's state now (at
    // rest) is its start. `options` is a line that says how the run began.
    // Throws Error naming the path.
    void recordTo(const std::string& path, const std::string& options);
    // Keeps the inputs in memory too (for history.h), from here on.
    void keepInMemory(bool keep) { keep_ = keep; }
    // The run comes from the record: the panel is put in its start state,
    // and its inputs are answered and made from it. Throws Error when the
    // record is of another image or its start cannot be restored.
    void replay(Record record);

    // Interventions, told by the front end that made them, at once.
    void touched(bool pressed, int32_t x, int32_t y);
    void wrote(uint32_t address, std::span<const uint8_t> bytes);
    void setRegister(CpuReg reg, uint32_t value);
    // A front end's restore goes through the journal, which makes it and
    // keeps it (stamped before it); it throws as Panel::restore does.
    void restore(const Snapshot& snapshot);
    void called(uint32_t address, std::span<const uint32_t> args);
    // The run ended: an End entry, and the file is closed.
    void ended(const std::string& why);

    // Serial ports: a recorded answer while replaying (nothing: live), and
    // what a live port gave.
    std::optional<OpenAnswer> openAnswer(const std::string& settings);
    std::optional<ExchangeAnswer> exchangeAnswer(unsigned port, const std::vector<uint8_t>& request, uint32_t expected);
    void opened(const std::string& settings, const OpenAnswer& answer);
    void exchanged(unsigned port, const std::vector<uint8_t>& request, uint32_t expected, const ExchangeAnswer& answer);

    bool replaying() const { return cursor_ < size(); }
    // Where a file's replay left its record ("" while it follows it).
    const std::string& divergence() const { return divergence_; }
    // The virtual time the replayed record ends at (0: none, or live).
    uint64_t endNs() const { return endNs_; }
    // Entries replayed so far, and in all.
    size_t position() const { return cursor_; }
    size_t size() const { return first_ + entries_.size(); }
    uint64_t checkpointsPassed() const { return checkpointsPassed_; }
    uint64_t bytesWritten() const { return written_; }

    // history.h: the entries kept, from `first` on.
    size_t firstKept() const { return first_; }
    // Replays what is kept from entry `index` on (the panel has just been
    // put back to where that entry was next); the present is the end.
    void rewindTo(size_t index);
    // Forgets the entries before `index` (history's oldest point moved on).
    void forgetBefore(size_t index);
    // Called after the panel's state was replaced: the journal's own events
    // are armed again from the new time.
    void rearm();
    // Told when the run leaves what was kept of its future (history.h
    // drops the snapshots of that future).
    void onLeave(std::function<void()> left) { onLeave_ = std::move(left); }
    // Told when a front end replaced the panel's state (restore()): the
    // run's counts start again from another point.
    void onRestore(std::function<void()> replaced) { onRestore_ = std::move(replaced); }

private:
    void sliceEnded() override;
    void stateChanged(const RunState&) override { noticeTime(); }
    // The panel went back in time without the journal (a debugger's reset
    // to before the boot): what follows is no longer the recorded run.
    void noticeTime();

    void add(JournalEntry entry);
    void write(const JournalEntry& entry);
    // Replaying: the next entry's event, for an intervention or a checkpoint.
    void armNext();
    void armCheckpoint();
    void due();
    // By value: making it may change what the journal holds (a call runs the image).
    void apply(JournalEntry entry);
    void applyAtRest();
    // The run left the record and goes live: by a check that failed (a
    // divergence, which ends a file's replay) or by an input from outside.
    void leave(const std::string& why, bool diverged = true);
    void checkpoint();
    void cancelEvents();
    void say(const std::string& line) const;

    Panel& panel_;
    RunControl& control_;
    Touch touch_;
    std::vector<JournalEntry> entries_;  // from first_ on
    size_t first_ = 0;                   // index of entries_[0]
    size_t cursor_ = 0;                  // the next to replay; == size() when live
    bool keep_ = false;
    bool fromFile_ = false;
    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t written_ = 0;
    std::string divergence_;
    uint64_t endNs_ = 0;
    uint64_t nextEvent_ = 0;       // the event for the next intervention
    uint64_t checkpointEvent_ = 0;
    uint64_t nextCheckpointNs_ = 0;
    uint64_t checkpointsPassed_ = 0;
    bool atRestDue_ = false;       // an at-rest entry waits for the slice's end
    bool applying_ = false;        // a replayed intervention is being made
    std::function<void()> onLeave_;
    std::function<void()> onRestore_;
    uint64_t seenNs_ = 0;  // the latest virtual time a listener call saw
};

}  // namespace sim
