// Going backwards: the panel's past, kept as snapshots at intervals of
// virtual time and the journal of its inputs since the oldest, so that any
// earlier instruction can be had again by a restore and a run forward to it.
// A debugger's backward step and backward continue (GDB's `bs`, `bc`).
//
//   sim::Journal journal(panel, control, touch);  journal.keepInMemory(true);
//   sim::History history(panel, control, journal);
//   history.stepBack();         // any thread: the panel halts one instruction earlier
//   history.continueBack();     // ... at the last breakpoint or watchpoint hit before
//
// Snapshots are taken at rest, one a second of virtual time, packed; the
// oldest goes first once `most` are kept. After a step back the panel is in
// its recorded past: running forward replays the journal's inputs (the
// serial answers, the touches) until the panel reaches the present again,
// where the inputs are live again. A change made in the past (a write from
// the debugger) starts a new future: what was kept of the old one goes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "journal.h"
#include "run_control.h"

namespace sim {

class History : private RunControl::Listener {
public:
    static constexpr uint64_t kIntervalNs = kNsPerSecond;
    static constexpr size_t kMostSnapshots = 3600;  // an hour of panel time at one a second

    History(Panel& panel, RunControl& control, Journal& journal, uint64_t intervalNs = kIntervalNs,
            size_t most = kMostSnapshots);
    ~History() override;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Whether there is an earlier point to go back to (the panel's thread).
    bool canGoBack() const;

    // ---- any thread: each ends in a halt that the run control tells ----
    // One instruction back: halted before the instruction that ran last.
    void stepBack() { goBack(Mode::StepBack); }
    // Back to the last breakpoint or watchpoint hit before where the panel
    // stands, or to the start of what is kept.
    void continueBack() { goBack(Mode::ScanBack); }

    // The last backward run stopped at the start of what is kept.
    bool atStart() const { return atStart_; }
    // What is kept: snapshots, their bytes, the oldest point's time.
    size_t snapshots() const { return kept_.size(); }
    size_t bytes() const;
    uint64_t oldestNs() const { return kept_.empty() ? 0 : kept_.front().timeNs; }
    // Takes a snapshot now where the panel is at rest and none is kept of
    // this point (the start of a debugging session). False when not at rest.
    bool keepNow();

private:
    struct Kept {
        uint64_t timeNs;
        uint64_t instructions;
        size_t entry;                 // the journal's next entry at that point
        uint32_t length;              // of the state
        std::vector<uint8_t> packed;  // the snapshot's state, zlib
    };
    struct Hit {
        uint64_t instructions;
        Debugger::Halt why;
        Debugger::Access access;
    };
    enum class Mode { None, StepBack, ScanBack, ToHit };

    void sliceEnded() override;
    void stateChanged(const RunState& state) override;

    bool filter(Debugger::Halt& why, Debugger::Access& access);
    // The kept point at or before `instructions`, by index.
    std::optional<size_t> pointBefore(uint64_t instructions) const;
    // Unwinds, restores kept point `index`, and runs to `target` instructions.
    [[noreturn]] void runFrom(size_t index, uint64_t target);
    void armTarget();
    void cancelTarget();
    void begin(Mode mode);
    void goBack(Mode mode);
    void dropAfter(uint64_t instructions);

    Panel& panel_;
    RunControl& control_;
    Journal& journal_;
    uint64_t intervalNs_;
    size_t most_;
    std::vector<Kept> kept_;  // by instructions
    Mode mode_ = Mode::None;
    uint64_t target_ = 0;     // the instruction count to halt at
    uint64_t upTo_ = 0;       // ScanBack: hits before this count
    size_t point_ = 0;        // ScanBack: the kept point scanned from
    std::vector<Hit> hits_;
    std::optional<Hit> found_;
    uint64_t targetEvent_ = 0;
    bool targetAsked_ = false;  // the halt at the target is asked for
    bool atStart_ = false;
};

}  // namespace sim
