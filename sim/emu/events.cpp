// Virtual time: scheduled events, SysTick, idle time and real-time pacing.
#include "machine_internal.h"

namespace sim {

using namespace detail;

// Stopping the engine from inside a peripheral's callback would run the
// accessing instruction again (a store reaching the model twice); the slice
// ends instead at the next instruction boundary.
void Machine::endSliceAtNextInstruction()
{
    // Outside a slice there is no limit to cut short.
    if (inSlice_) limit_ = executed_;
}

uint64_t Machine::scheduleAt(uint64_t timeNs, std::function<void()> fn)
{
    return scheduleAt(timeNs, std::move(fn), EventTag{});
}

uint64_t Machine::scheduleAt(uint64_t timeNs, std::function<void()> fn, EventTag tag)
{
    const uint64_t id = events_.add(timeNs, std::move(fn), tag);
    endSliceAtNextInstruction();
    return id;
}

void Machine::cancel(uint64_t eventId) { events_.cancel(eventId); }

uint64_t Machine::nextEventTime() const { return events_.nextTime(); }

void Machine::startSysTick(uint64_t periodNs)
{
    // Each tick schedules its successor, so an old event left in the queue would keep a second
    // chain of ticks going.
    if (tickEvent_ != 0) cancel(tickEvent_);
    tickEvent_ = 0;
    tickPeriod_ = periodNs;
    if (periodNs != 0) scheduleTick(now() + periodNs);
}

void Machine::scheduleTick(uint64_t at)
{
    tickEvent_ = scheduleAt(at, [this, at] { tick(at); }, EventTag{kSysTickOwner, 0, at});
}

void Machine::tick(uint64_t at)
{
    ++ticks_;
    // A tick that comes while SysTick is still pending is counted in ticks_ but adds no second
    // exception.
    pendException(EXC_SYSTICK);
    // Counted from the due time, not from now(), so late handling does not add up: with a period
    // of 1000, a tick due at 5000 but run at 5030 is followed by one at 6000.
    scheduleTick(at + tickPeriod_);
}

void Machine::setRealtime(bool on) { pacer_.start(on, now()); }

void Machine::pace() { pacer_.pace(now()); }

void Machine::runDueEvents()
{
    // now() is read again on each pass, so an event that a callback adds for the current time
    // still runs in this loop.
    while (std::optional<EventQueue::Event> due = events_.takeDue(now())) {
        pace();
        const Underway event(*this, eventsRunning_);
        due->fn();
    }
}

void Machine::processDueEvents()
{
    runDueEvents();
    if (debugger_ != nullptr) debugger_->poll();
}

bool Machine::yieldAtRest()
{
    if (runs_ > 0 || inHook_ || serving_ != nullptr || idles_ == 0) return false;
    yielded_ = true;
    return true;
}

void Machine::idleUntil(uint64_t timeNs)
{
    if (inHook_) throw std::logic_error("an in-engine trap handler let time pass");
    const Underway idle(*this, idles_);
    for (;;) {
        deliverFromHost();
        const uint64_t next = nextEventTime();
        // An event due exactly at timeNs still runs before the wait ends.
        if (next > timeNs) break;
        if (next > now()) extraNs_ += next - now();
        processDueEvents();
        // The rest of the wait is dropped here: virtual time stays short of timeNs.
        if (yielded_) return;
    }
    if (timeNs > now()) extraNs_ += timeNs - now();
    pace();
}

}  // namespace sim
