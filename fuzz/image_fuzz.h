// Fuzzing the real ARM image in the emulated panel: the part shared by the
// image targets (image_reply, image_touch).
//
// The panel is booted once; each input starts from a snapshot taken at
// rest and runs a bounded stretch of the resident firmware's message loop.
// The blocks that the image executes, as edges between consecutive blocks,
// are libFuzzer's extra coverage counters, so an input that reaches new
// firmware code is kept. A finding aborts with a report on standard error
// (libFuzzer saves the input as a crash file):
//   - a fatal state of the image (stuck in a fault handler, an access
//     outside mapped memory, a call through a null slot, a store into the
//     read-only code region or resident area, a stack below its base);
//   - the stack deeper than stack-report's worst case for the image;
//   - the message loop not back at idle after kHangInstructions of the
//     image's own instructions in one drain (a hang);
//   - the widget message queue broken at idle (an index out of range, the
//     queue's mutex held, a queued message for no widget).
//
// Environment: PANEL_FUZZ_IMAGE names another image than the target's
// default (the variant with a planted fault); PANEL_FUZZ_BLOCKS names a
// file that receives, at exit, the start address of every image block that
// ran (scripts/fuzz.sh's coverage figure); PANEL_FUZZ_TIMES=1 prints the
// mean time of a restore and of a run at exit. PANEL_FUZZ_QUIET=0 keeps
// the panel's log. PANEL_FUZZ_GDB=[HOST:]PORT replays each input through
// the run control with the GDB stub, halted before its first instruction
// (a fatal state stays for GDB to examine; the other checks do not run).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel.h"

namespace imagefuzz {

// Instructions of the image within one drain of the queue before it counts
// as a hang: 100 ms of the panel's core.
constexpr uint64_t kHangInstructions = 100 * sim::kNsPerMs / sim::kNsPerInstruction;

class ImageFuzz {
public:
    // Loads the image (PANEL_FUZZ_IMAGE, else `defaultImage`) and reads
    // its worst stack from the cross build beside it. Exits on an image
    // that cannot be loaded.
    explicit ImageFuzz(const std::string& defaultImage);
    ~ImageFuzz();

    sim::Panel& panel() { return *panel_; }
    sim::Machine& machine() { return panel_->machine(); }
    const std::string& imagePath() const { return image_; }

    // Boots the image, counting nothing and checking everything.
    void boot();
    // The resident firmware's message loop (a drain after every tick, idle
    // in between) until virtual time `endNs`, or until `done()` says so
    // after a drain. A finding aborts.
    void runUntil(uint64_t endNs, const std::function<bool()>& done = {});
    void runFor(uint64_t ns, const std::function<bool()>& done = {}) { runUntil(machine().now() + ns, done); }

    // The state that every input starts from; restore() goes back to it.
    void takeSnapshot();
    void restore();

    // Coverage: counting into libFuzzer's counters on or off (off while
    // booting, so that the boot's blocks are not every input's).
    void countCoverage(bool on);
    // The start address of every image block that ran since the start, one a line.
    void writeReachedBlocks(const std::string& path) const;

    // The mean time of a restore and of a run between two (PANEL_FUZZ_TIMES=1
    // prints it at exit).
    void printTimes() const;

    // A finding: the report on standard error, then abort.
    [[noreturn]] void finding(const std::string& what);

private:
    class Coverage;

    void drain();
    void runUnderGdb(uint64_t endNs);
    void checkAtIdle();
    void checkStack();

    std::string image_;
    std::unique_ptr<sim::Panel> panel_;
    std::unique_ptr<Coverage> coverage_;
    sim::Snapshot snapshot_;
    uint64_t drainedAt_ = 0;
    uint64_t snapshotDrainedAt_ = 0;
    uint32_t worstStack_ = 0;   // stack-report's figure, 0 when unknown
    uint32_t stackLimit_ = 0;   // the lowest address the stack may reach
    uint32_t queueRead_ = 0, queueWrite_ = 0, queueMutex_ = 0, queue_ = 0, queueEntries_ = 0;
    uint64_t watchdog_ = 0;     // the hang check's event while a drain runs
    uint64_t drainStart_ = 0;   // instructions when the drain began
    bool hung_ = false;
    std::string gdb_;  // PANEL_FUZZ_GDB: [HOST:]PORT of a replay for GDB
    uint64_t restores_ = 0, restoreNs_ = 0, runNs_ = 0, runInstructions_ = 0, ranTo_ = 0;
    std::chrono::steady_clock::time_point restoredAt_;
};

// Modbus RTU CRC16 (polynomial 0xA001, initial 0xFFFF), as the slave sends it.
uint16_t modbusCrc(const uint8_t* bytes, size_t length);

}  // namespace imagefuzz
