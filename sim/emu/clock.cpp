/*
 * Holds callbacks sorted by virtual due time and sleeps the thread when virtual time runs ahead of
 * the wall clock. The queue runs no callback itself: takeDue() hands the event out and parks its
 * emptied node, which the next add() refills. pace() measures from the pair of times that start()
 * took.
 */
#include "clock.h"

#include <chrono>
#include <thread>
#include <utility>

namespace sim {

namespace {

int64_t wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint64_t EventQueue::add(uint64_t timeNs, std::function<void()> fn, Tag tag)
{
    const uint64_t id = tag.owner == kOutsideOwner ? nextOutsideId_++ : nextId_++;
    if (spare_.empty()) {
        events_.emplace(timeNs, Event{id, std::move(fn), tag});
    } else {
        // The node of the event taken last (a tick schedules the next one).
        spare_.key() = timeNs;
        spare_.mapped() = Event{id, std::move(fn), tag};
        events_.insert(std::move(spare_));
    }
    return id;
}

void EventQueue::cancel(uint64_t id)
{
    // The map is sorted by time, so an id takes a linear search; one already taken out matches
    // nothing.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == id) {
            events_.erase(it);
            return;
        }
    }
}

std::optional<EventQueue::Event> EventQueue::takeDue(uint64_t nowNs)
{
    if (events_.empty() || events_.begin()->first > nowNs) return std::nullopt;
    spare_ = events_.extract(events_.begin());
    Event due = std::move(spare_.mapped());
    // Drops what the callback captured now, not at the next add().
    spare_.mapped() = Event{};
    return due;
}

void EventQueue::replace(Events events, uint64_t nextId, const std::function<uint64_t(uint64_t)>& outsideTime)
{
    // Front-end events keep their ids, so cancel() still finds them; at equal times they land
    // behind the restored ones.
    for (auto& [at, e] : events_)
        if (e.tag.owner == kOutsideOwner) events.emplace(outsideTime(at), std::move(e));
    events_ = std::move(events);
    nextId_ = nextId;
}

void Pacer::start(bool on, uint64_t virtualNs)
{
    on_ = on;
    wallStartNs_ = wallNs();
    virtualStartNs_ = virtualNs;
}

void Pacer::pace(uint64_t virtualNs) const
{
    if (!on_) return;
    // With a start at wall 5000 and virtual 1000, virtual 1300 is due at wall 5300; at wall 5100
    // that sleeps 200 ns.
    const int64_t due = wallStartNs_ + static_cast<int64_t>(virtualNs - virtualStartNs_);
    const int64_t ahead = due - wallNs();
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
}

}  // namespace sim
