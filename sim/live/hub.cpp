/*
 * Carries display, status and log data from the publishing thread to the pages, and commands back,
 * with the shared state behind one mutex. Publishing updates the kept copy and raises generation_,
 * which releases waitForChange; next then collects what one page has not yet been given. In the
 * other direction post queues commands for takeCommands and wakes waitForCommands. A page needs an
 * id from connect first: next returns nothing for an unknown one.
 */
#include "live/hub.h"

#include <climits>
#include <cstdio>

namespace live {

namespace {

// An empty area adds nothing: its corners must not enter the minimum and maximum, or they would
// stretch the result.
Area united(const Area& a, const Area& b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

std::string statusJson(const Status& s)
{
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "\"virtualNs\":%llu,\"instructions\":%llu,\"ips\":%.0f,\"ratio\":%.3f,\"paused\":%s,"
                  "\"realtime\":%s,\"touched\":%s,\"touchX\":%d,\"touchY\":%d,\"led\":%u,\"beeps\":%llu,",
                  static_cast<unsigned long long>(s.virtualNs), static_cast<unsigned long long>(s.instructions),
                  s.instructionsPerSecond, s.realTimeRatio, s.paused ? "true" : "false",
                  s.realtime ? "true" : "false", s.touched ? "true" : "false", s.touchX, s.touchY, s.led,
                  static_cast<unsigned long long>(s.beeps));
    char more[192];
    std::snprintf(more, sizeof more, "\"endNs\":%llu,\"load\":%.6f,\"flushesPerSecond\":%.1f,\"flushes\":%llu,",
                  static_cast<unsigned long long>(s.endNs), s.load, s.flushesPerSecond,
                  static_cast<unsigned long long>(s.flushes));
    std::string watched;
    for (const auto& [name, value] : s.watched) {
        if (!watched.empty()) watched += ',';
        // The value is already JSON and goes in as it stands; only the name is quoted here.
        watched += jsonString(name) + ":" + value;
    }
    return std::string("{\"type\":\"status\",") + numbers + more + "\"notice\":" + jsonString(s.notice) +
           ",\"imageCalibration\":" +
           (s.imageCalibration ? "true" : "false") + ",\"ended\":" + (s.ended ? "true" : "false") + ",\"state\":" + jsonString(s.state) + ",\"watch\":{" + watched +
           "}}";
}

void Hub::publishScreen(const sim::Framebuffer& screen)
{
    const std::lock_guard lock(mutex_);
    std::vector<Area> dirty;
    // The change count means something for one framebuffer only, so another screen or size gets a
    // full copy instead of a comparison by count.
    if (&screen != screen_ || screen.width() != width_ || screen.height() != height_) {
        screen_ = &screen;
        width_ = screen.width();
        height_ = screen.height();
        pixels_.assign(screen.pixels().begin(), screen.pixels().end());
        dirty.push_back({0, 0, width_ - 1, height_ - 1});
    } else {
        if (screen.changeCount() == screenCount_) return;
        // A widget repaints its whole area where a few pixels change: each
        // area shrinks to the pixels that differ from the copy.
        for (const sim::Rectangle& r : screen.dirtyAreasSince(screenCount_)) {
            const Area changed = copyChanged(screen.pixels(), {r.x0, r.y0, r.x1, r.y1});
            if (!changed.empty()) dirty.push_back(changed);
        }
        dirty = fewAreas(std::move(dirty));
    }
    // The count moves on even when a repaint changed no pixel, so the next call does not compare
    // the same areas again.
    screenCount_ = screen.changeCount();
    if (dirty.empty()) return;
    const Clock::time_point now = Clock::now();
    for (auto& [id, client] : clients_) {
        // Only the first unsent change sets the time, so changedAt tells the age of the oldest
        // one. A page that lags gathers areas, not frames: it skips the states in between.
        if (client.pending.empty()) client.changedAt = now;
        client.pending.insert(client.pending.end(), dirty.begin(), dirty.end());
        client.pending = fewAreas(std::move(client.pending));
    }
    ++generation_;
    changed_.notify_all();
}

// The caller holds the mutex and passes inclusive corners within the screen, as nothing is clipped
// here. Each row adds the span from its first to its last differing pixel: changes at x 3 and 7 in
// row 2 and at x 5 in row 4 give (3,2) to (7,4).
Area Hub::copyChanged(const std::vector<uint16_t>& screen, const Area& area)
{
    Area changed;
    for (int y = area.y0; y <= area.y1; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width_);
        int first = -1, last = -1;
        for (int x = area.x0; x <= area.x1; ++x) {
            const size_t at = row + static_cast<size_t>(x);
            if (screen[at] == pixels_[at]) continue;
            if (first < 0) first = x;
            last = x;
            pixels_[at] = screen[at];
        }
        if (first >= 0) changed = united(changed, {first, y, last, y});
    }
    return changed;
}

std::vector<Area> Hub::fewAreas(std::vector<Area> areas)
{
    // A rectangle's header costs about as much as kAreaCost pixels: two
    // that lie close are cheaper as one.
    constexpr int64_t kAreaCost = 8;
    const auto pixels = [](const Area& a) { return int64_t(a.x1 - a.x0 + 1) * (a.y1 - a.y0 + 1); };
    while (areas.size() > 1) {
        size_t bestI = 0, bestJ = 1;
        int64_t bestGrowth = INT64_MAX;
        for (size_t i = 0; i < areas.size(); ++i)
            for (size_t j = i + 1; j < areas.size(); ++j) {
                // Pixels the union covers beyond its two parts, negative where they overlap
                // enough. Single pixels at x 0 and 5 of one row grow by 6 - 1 - 1 = 4 and merge;
                // at x 0 and 12 they grow by 11 and stay apart.
                const int64_t growth = pixels(united(areas[i], areas[j])) - pixels(areas[i]) - pixels(areas[j]);
                if (growth < bestGrowth) {
                    bestGrowth = growth;
                    bestI = i;
                    bestJ = j;
                }
            }
        // Above kMaxAreas the cheapest pair merges whatever it costs; at or below it, only while
        // merging pays.
        if (areas.size() <= kMaxAreas && bestGrowth > kAreaCost) break;
        areas[bestI] = united(areas[bestI], areas[bestJ]);
        // bestJ is always the larger index, so erasing it leaves bestI in place.
        areas.erase(areas.begin() + static_cast<ptrdiff_t>(bestJ));
    }
    return areas;
}

void Hub::publishStatus(const Status& status)
{
    std::string json = statusJson(status);
    const std::lock_guard lock(mutex_);
    // Compared as text, so an unchanged status wakes nobody and keeps its version.
    if (json == status_) return;
    status_ = std::move(json);
    ++statusVersion_;
    ++generation_;
    changed_.notify_all();
}

void Hub::publishInspection(Inspected widgets, Inspected queue)
{
    // The generation stays as it is: next does not carry the inspection, so a waiter would find
    // nothing new.
    const std::lock_guard lock(mutex_);
    widgets_ = std::move(widgets);
    queue_ = std::move(queue);
}

Hub::Inspected Hub::widgets() const
{
    const std::lock_guard lock(mutex_);
    return widgets_;
}

Hub::Inspected Hub::queue() const
{
    const std::lock_guard lock(mutex_);
    return queue_;
}

void Hub::setHello(std::string json)
{
    const std::lock_guard lock(mutex_);
    hello_ = std::move(json);
    // Pages already connected get the new hello too, at their next turn.
    for (auto& [id, client] : clients_) client.helloSent = false;
    ++generation_;
    changed_.notify_all();
}

void Hub::addTrace(std::string line)
{
    const std::lock_guard lock(mutex_);
    trace_.push_back(std::move(line));
    if (trace_.size() > kTraceLines) trace_.pop_front();
    ++traceEnd_;
    ++generation_;
    changed_.notify_all();
}

// The end counters stay, because each page's seen count refers to them. Set back to 0, a page that
// had seen 500 lines would get an empty list in place of the first new one.
void Hub::forgetLog()
{
    const std::lock_guard lock(mutex_);
    trace_.clear();
    events_.clear();
}

void Hub::addEvent(std::string json)
{
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(json));
    if (events_.size() > kEvents) events_.pop_front();
    ++eventsEnd_;
    ++generation_;
    changed_.notify_all();
}

std::vector<Command> Hub::takeCommands()
{
    const std::lock_guard lock(mutex_);
    std::vector<Command> taken;
    taken.swap(inbox_);
    return taken;
}

void Hub::waitForCommands(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a command posted earlier returns at once.
    commanded_.wait_for(lock, timeout, [this] { return !inbox_.empty(); });
}

Hub::ClientId Hub::connect()
{
    const std::lock_guard lock(mutex_);
    const ClientId id = nextClient_++;
    Client& client = clients_[id];
    // Before the first publish there is nothing to mark; publishScreen then marks the full area
    // for this page as well.
    if (width_ > 0) {
        client.pending = {{0, 0, width_ - 1, height_ - 1}};
        client.changedAt = Clock::now();
    }
    ++generation_;
    changed_.notify_all();
    return id;
}

void Hub::onCommand(std::function<void()> fn)
{
    const std::lock_guard lock(mutex_);
    onCommand_ = std::move(fn);
}

void Hub::disconnect(ClientId client)
{
    std::function<void()> told;
    {
        const std::lock_guard lock(mutex_);
        clients_.erase(client);
        // Ids start at 1, so 0 means that no page holds the touch. When the holder leaves, a
        // Release is queued in its place, or the press would have no end.
        if (touchOwner_ != client) return;
        touchOwner_ = 0;
        inbox_.push_back({Command::Kind::Release, 0, 0});
        commanded_.notify_all();
        told = onCommand_;
    }
    if (told) told();
}

void Hub::post(ClientId client, const Command& command)
{
    std::unique_lock lock(mutex_);
    // An ack is used up here and never reaches the inbox. It frees a slot, and the new generation
    // lets a page held back at kUpdatesInFlight get its pending areas. Surplus acks are ignored,
    // so the count cannot go below 0.
    if (command.kind == Command::Kind::Ack) {
        if (auto it = clients_.find(client); it != clients_.end() && it->second.inFlight > 0) {
            --it->second.inFlight;
            ++generation_;
            changed_.notify_all();
        }
        return;
    }
    if (command.kind == Command::Kind::Press) touchOwner_ = client;
    if (command.kind == Command::Kind::Release) touchOwner_ = 0;
    inbox_.push_back(command);
    commanded_.notify_all();
    // Copied under the lock but called after unlocking: a callback that calls back into the hub,
    // such as takeCommands, would otherwise deadlock on the mutex.
    const std::function<void()> told = onCommand_;
    lock.unlock();
    if (told) told();
}

Hub::Outgoing Hub::next(ClientId id)
{
    const std::lock_guard lock(mutex_);
    Outgoing out;
    const auto it = clients_.find(id);
    if (it == clients_.end()) return out;
    Client& client = it->second;
    if (!client.helloSent && !hello_.empty()) {
        out.hello = hello_;
        client.helloSent = true;
    }
    // While too many updates are unacknowledged the areas stay pending, but status and log lines
    // still go out. The pixels are read at this moment, so the page gets the latest ones.
    if (!client.pending.empty() && client.inFlight < kUpdatesInFlight) {
        out.update = encodeUpdate(pixels_, width_, height_, client.pending);
        out.areas = std::move(client.pending);
        out.changedAt = client.changedAt;
        // A moved-from vector has no promised content, and publishScreen tests pending for
        // emptiness.
        client.pending.clear();
        client.changedAt.reset();
        ++client.inFlight;
    }
    if (client.statusSeen != statusVersion_ && !status_.empty()) {
        out.status = status_;
        client.statusSeen = statusVersion_;
    }
    out.trace = linesAfter("trace", "lines", trace_, traceEnd_, client.traceSeen, true);
    out.events = linesAfter("events", "events", events_, eventsEnd_, client.eventsSeen, false);
    return out;
}

std::string Hub::linesAfter(const char* type, const char* field, const std::deque<std::string>& kept, uint64_t end,
                            uint64_t& seen, bool quote)
{
    if (seen == end) return {};
    const uint64_t first = std::max(seen, end - kept.size());
    std::string out = std::string("{\"type\":\"") + type + "\",\"" + field + "\":[";
    for (uint64_t n = first; n < end; ++n) {
        if (n != first) out += ',';
        const std::string& line = kept[static_cast<size_t>(n - (end - kept.size()))];
        out += quote ? jsonString(line) : line;
    }
    seen = end;
    return out + "]}";
}

uint64_t Hub::waitForChange(uint64_t seen, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Any difference from seen counts, so a change made between two calls is not missed. On a
    // timeout the same value comes back.
    changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
    return generation_;
}

void Hub::wake()
{
    const std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
}

std::pair<int, int> Hub::size() const
{
    const std::lock_guard lock(mutex_);
    return {width_, height_};
}

capture::RgbImage Hub::image() const
{
    const std::lock_guard lock(mutex_);
    // Before the first publish this is a 0 x 0 image without pixels.
    capture::RgbImage image{width_, height_, {}};
    image.rgb.reserve(pixels_.size() * 3);
    for (uint16_t p : pixels_) {
        const uint32_t c = sim::Framebuffer::toRgb(p);
        image.rgb.push_back(static_cast<uint8_t>(c >> 16));
        image.rgb.push_back(static_cast<uint8_t>(c >> 8));
        image.rgb.push_back(static_cast<uint8_t>(c));
    }
    return image;
}

}  // namespace live
