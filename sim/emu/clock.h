// The machine's clock parts: the queue of events in virtual time, and the
// pacing of virtual time to the wall clock.
//
//   EventQueue q;
//   const uint64_t id = q.add(time, fn, tag);   // due at `time`; equal times keep their order
//   while (auto due = q.takeDue(now)) due->fn();
//   q.cancel(id);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

class EventQueue {
public:
    // What an event is, as data: its owner (a state part, SysTick, or a
    // front end outside the panel's state) and the owner's own kind and
    // argument, from which the owner makes the function again after a restore.
    struct Tag {
        uint32_t owner = 0;
        uint32_t kind = 0;
        uint64_t arg = 0;
    };
    struct Event {
        uint64_t id;
        std::function<void()> fn;
        Tag tag{};
    };
    using Events = std::multimap<uint64_t, Event>;  // by due time, then by when they were added
    // Owner of the events that a front end schedules: numbered apart, left
    // out of the panel's state.
    static constexpr uint32_t kOutsideOwner = 0xFFFFFFFF;

    // The event's id, for cancel().
    uint64_t add(uint64_t timeNs, std::function<void()> fn, Tag tag);
    void cancel(uint64_t id);
    // The time of the first event; UINT64_MAX when there is none.
    uint64_t nextTime() const { return events_.empty() ? UINT64_MAX : events_.begin()->first; }
    // The first event due at `nowNs` or before, taken out of the queue.
    std::optional<Event> takeDue(uint64_t nowNs);

    // For snapshots: the events as they stand, the next id of the panel's
    // own, and the lot replaced (a restore) with `outsideShift` applied to
    // the front ends' events, which stay.
    const Events& events() const { return events_; }
    uint64_t nextId() const { return nextId_; }
    void replace(Events events, uint64_t nextId, const std::function<uint64_t(uint64_t)>& outsideTime);

private:
    Events events_;
    Events::node_type spare_;  // a node kept for the next add(), so that a tick allocates nothing
    uint64_t nextId_ = 1;
    uint64_t nextOutsideId_ = uint64_t(1) << 63;  // apart from the panel's own ids
};

// Real-time mode: virtual time paced to the wall clock from a start on.
class Pacer {
public:
    // Pacing (on) or not (off) from `virtualNs` and the wall clock's now on:
    // the time that passed before is not caught up.
    void start(bool on, uint64_t virtualNs);
    bool on() const { return on_; }
    // Sleeps until the wall clock has caught up with `virtualNs`.
    void pace(uint64_t virtualNs) const;

private:
    bool on_ = false;
    int64_t wallStartNs_ = 0;
    uint64_t virtualStartNs_ = 0;
};

}  // namespace sim
