// Virtual time: scheduled events, SysTick, idle time and real-time pacing.
#include "machine_internal.h"

#include <chrono>
#include <thread>

namespace sim {

using namespace detail;

namespace {

int64_t wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Stopping the engine from inside a peripheral's callback would run the
// accessing instruction again (a store reaching the model twice); the slice
// ends instead at the next instruction boundary.
void Machine::endSliceAtNextInstruction()
{
    if (inSlice_) limit_ = executed_;
}

uint64_t Machine::scheduleAt(uint64_t timeNs, std::function<void()> fn)
{
    return scheduleAt(timeNs, std::move(fn), EventTag{});
}

uint64_t Machine::scheduleAt(uint64_t timeNs, std::function<void()> fn, EventTag tag)
{
    const uint64_t id = tag.owner == kOutsideStateOwner ? nextOutsideEventId_++ : nextEventId_++;
    events_.emplace(timeNs, Event{id, std::move(fn), tag});
    endSliceAtNextInstruction();
    return id;
}

void Machine::cancel(uint64_t eventId)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == eventId) {
            events_.erase(it);
            return;
        }
    }
}

uint64_t Machine::nextEventTime() const { return events_.empty() ? UINT64_MAX : events_.begin()->first; }

void Machine::startSysTick(uint64_t periodNs)
{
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
    pendException(EXC_SYSTICK);
    scheduleTick(at + tickPeriod_);
}

void Machine::setRealtime(bool on)
{
    realtime_ = on;
    wallStartNs_ = wallNs();
    virtualStartNs_ = now();
}

void Machine::pace()
{
    if (!realtime_) return;
    const int64_t due = wallStartNs_ + static_cast<int64_t>(now() - virtualStartNs_);
    const int64_t ahead = due - wallNs();
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
}

void Machine::processDueEvents()
{
    while (!events_.empty() && events_.begin()->first <= now()) {
        auto node = events_.extract(events_.begin());
        pace();
        const Underway event(*this, eventsRunning_);
        node.mapped().fn();
    }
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
        if (next > timeNs) break;
        if (next > now()) extraNs_ += next - now();
        processDueEvents();
        if (yielded_) return;
    }
    if (timeNs > now()) extraNs_ += timeNs - now();
    pace();
}

}  // namespace sim
