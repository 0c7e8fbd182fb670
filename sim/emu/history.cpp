// Going backwards through snapshots and the journal.
#include "history.h"

#include <zlib.h>

#include <utility>

#include "panel.h"

namespace sim {

History::History(Panel& panel, RunControl& control, Journal& journal, uint64_t intervalNs, size_t most)
    : panel_(panel), control_(control), journal_(journal), intervalNs_(intervalNs), most_(most == 0 ? 1 : most)
{
    control_.addListener(*this);
    control_.setHaltFilter([this](Debugger::Halt& why, Debugger::Access& access) { return filter(why, access); });
    journal_.keepInMemory(true);
    journal_.onLeave([this] { dropAfter(panel_.machine().instructions()); });
    // The points kept lie on the run before: counts mean another run now.
    journal_.onRestore([this] { kept_.clear(); });
}

History::~History()
{
    cancelTarget();
    journal_.onLeave({});
    journal_.onRestore({});
    control_.setHaltFilter({});
    control_.removeListener(*this);
}

size_t History::bytes() const
{
    size_t n = 0;
    for (const Kept& k : kept_) n += k.packed.size();
    return n;
}

bool History::canGoBack() const
{
    return control_.serving() && !kept_.empty() && panel_.machine().instructions() > kept_.front().instructions;
}

// A run forward that a backward one did not start leaves the start.
void History::stateChanged(const RunState& state)
{
    if (state.kind == RunState::Kind::Running && mode_ == Mode::None) atStart_ = false;
}

void History::dropAfter(uint64_t instructions)
{
    while (!kept_.empty() && kept_.back().instructions > instructions) kept_.pop_back();
}

bool History::keepNow()
{
    Machine& m = panel_.machine();
    if (!m.atRest()) return false;
    Snapshot s;
    try {
        s = panel_.snapshot();
    } catch (const Error&) {
        return false;  // a front end's event that no snapshot can hold: the next slice's end
    }
    // A point of a future that this run left is not its past.
    while (!kept_.empty() && kept_.back().instructions >= m.instructions()) kept_.pop_back();
    Kept k{s.timeNs(), s.instructions(), journal_.position(), static_cast<uint32_t>(s.state().size()), {}};
    uLongf length = compressBound(static_cast<uLong>(s.state().size()));
    k.packed.resize(length);
    if (compress2(k.packed.data(), &length, s.state().data(), static_cast<uLong>(s.state().size()), 1) != Z_OK)
        return false;
    k.packed.resize(length);
    k.packed.shrink_to_fit();
    kept_.push_back(std::move(k));
    if (kept_.size() == 1) journal_.forgetBefore(kept_.front().entry);
    if (kept_.size() > most_) {
        kept_.erase(kept_.begin());
        journal_.forgetBefore(kept_.front().entry);
    }
    return true;
}

void History::sliceEnded()
{
    if (mode_ != Mode::None || !control_.serving()) return;
    Machine& m = panel_.machine();
    if (!kept_.empty()) {
        const Kept& last = kept_.back();
        // Replaying the kept future: its points are kept already.
        if (last.instructions > m.instructions() && journal_.replaying()) return;
        if (last.instructions <= m.instructions() && m.now() < last.timeNs + intervalNs_) return;
    }
    keepNow();
}

std::optional<size_t> History::pointBefore(uint64_t instructions) const
{
    std::optional<size_t> found;
    for (size_t i = 0; i < kept_.size() && kept_[i].instructions <= instructions; ++i) found = i;
    return found;
}

void History::cancelTarget()
{
    if (targetEvent_ != 0) panel_.machine().cancel(targetEvent_);
    targetEvent_ = 0;
}

// Each instruction takes kNsPerInstruction at least: an event that far
// ahead finds the count at the target or short of it (the host's time came
// between), and looks again.
void History::armTarget()
{
    cancelTarget();
    Machine& m = panel_.machine();
    if (m.instructions() >= target_) {
        // Before the image's next instruction: the last point with that
        // count (the host's idle and an exception's entry come before it).
        targetAsked_ = true;
        m.requestHalt(Debugger::Halt::Requested);
        return;
    }
    targetEvent_ = m.scheduleOutsideState((target_ - m.instructions()) * kNsPerInstruction, [this] {
        targetEvent_ = 0;
        if (mode_ != Mode::None) armTarget();
    });
}

void History::runFrom(size_t index, uint64_t target)
{
    target_ = target;
    control_.unwind([this, index] {
        const Kept& k = kept_.at(index);
        cancelTarget();
        std::vector<uint8_t> state(k.length);
        uLongf got = k.length;
        if (uncompress(state.data(), &got, k.packed.data(), static_cast<uLong>(k.packed.size())) != Z_OK)
            throw Error("going back: a kept snapshot does not unpack");
        panel_.restore(Snapshot::of(panel_.imageHash(), k.timeNs, k.instructions, std::move(state)));
        journal_.rewindTo(k.entry);
        armTarget();
        control_.goNow(RunControl::Go{});
    });
}

void History::begin(Mode mode)
{
    mode_ = mode;
    targetAsked_ = false;
    atStart_ = false;
    hits_.clear();
    found_.reset();
}

// Both start from the kept point before the instruction that ran last, or,
// before the oldest point, go to the start of what is kept.
void History::goBack(Mode mode)
{
    control_.post([this, mode] {
        if (!control_.serving() || kept_.empty()) return;
        const uint64_t now = panel_.machine().instructions();
        begin(mode);
        const std::optional<size_t> point = now == 0 ? std::nullopt : pointBefore(now - 1);
        if (!point) {
            mode_ = Mode::StepBack;
            atStart_ = true;
            runFrom(0, kept_.front().instructions);
        }
        if (mode == Mode::StepBack) runFrom(*point, now - 1);
        // A scan of the stretch from the point to here, for the last hit in it.
        point_ = *point;
        upTo_ = now;
        runFrom(point_, now);
    });
}

bool History::filter(Debugger::Halt& why, Debugger::Access& access)
{
    if (mode_ == Mode::None) return true;
    Machine& m = panel_.machine();
    const uint64_t count = m.instructions();
    if (why == Debugger::Halt::Requested && !std::exchange(targetAsked_, false)) {
        // An interrupt from the debugger while going back: it stops there.
        cancelTarget();
        mode_ = Mode::None;
        return true;
    }
    if ((why == Debugger::Halt::Breakpoint || why == Debugger::Halt::Watchpoint) && mode_ == Mode::ScanBack &&
        count < upTo_)
        hits_.push_back({count, why, access});
    if (count < target_) return false;  // a breakpoint on the way: passed
    cancelTarget();
    switch (mode_) {
    case Mode::None:
    case Mode::StepBack:
        mode_ = Mode::None;
        why = Debugger::Halt::Step;
        return true;
    case Mode::ToHit:
        mode_ = Mode::None;
        why = found_->why;
        access = found_->access;
        return true;
    case Mode::ScanBack:
        if (!hits_.empty()) {
            found_ = hits_.back();
            mode_ = Mode::ToHit;
            runFrom(point_, found_->instructions);
        }
        if (point_ == 0) {
            mode_ = Mode::StepBack;
            atStart_ = true;
            runFrom(0, kept_.front().instructions);
        }
        upTo_ = kept_[point_].instructions;
        --point_;
        runFrom(point_, upTo_);
    }
    return true;
}

}  // namespace sim
