#include "live/hub.h"

#include <cstdio>

namespace live {

namespace {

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
    std::string watched;
    for (const auto& [name, value] : s.watched) {
        if (!watched.empty()) watched += ',';
        watched += jsonString(name) + ":" + value;
    }
    return std::string("{\"type\":\"status\",") + numbers + "\"imageCalibration\":" +
           (s.imageCalibration ? "true" : "false") + ",\"ended\":" + (s.ended ? "true" : "false") + ",\"state\":" + jsonString(s.state) + ",\"watch\":{" + watched +
           "}}";
}

void Hub::publishScreen(const sim::Framebuffer& screen)
{
    const std::lock_guard lock(mutex_);
    Area dirty;
    if (&screen != screen_ || screen.width() != width_ || screen.height() != height_) {
        screen_ = &screen;
        width_ = screen.width();
        height_ = screen.height();
        pixels_.assign(screen.pixels().begin(), screen.pixels().end());
        dirty = {0, 0, width_ - 1, height_ - 1};
    } else {
        if (screen.changeCount() == screenCount_) return;
        const sim::Rectangle r = screen.dirtySince(screenCount_);
        dirty = {r.x0, r.y0, r.x1, r.y1};
        for (int y = dirty.y0; y <= dirty.y1; ++y) {
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width_);
            std::copy(screen.pixels().begin() + static_cast<ptrdiff_t>(row + static_cast<size_t>(dirty.x0)),
                      screen.pixels().begin() + static_cast<ptrdiff_t>(row + static_cast<size_t>(dirty.x1) + 1),
                      pixels_.begin() + static_cast<ptrdiff_t>(row + static_cast<size_t>(dirty.x0)));
        }
    }
    screenCount_ = screen.changeCount();
    if (dirty.empty()) return;
    const Clock::time_point now = Clock::now();
    for (auto& [id, client] : clients_) {
        if (client.pending.empty()) client.changedAt = now;
        client.pending = united(client.pending, dirty);
    }
    ++generation_;
    changed_.notify_all();
}

void Hub::publishStatus(const Status& status)
{
    std::string json = statusJson(status);
    const std::lock_guard lock(mutex_);
    if (json == status_) return;
    status_ = std::move(json);
    ++statusVersion_;
    ++generation_;
    changed_.notify_all();
}

void Hub::publishInspection(Inspected widgets, Inspected queue)
{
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

void Hub::addTrace(std::string line)
{
    const std::lock_guard lock(mutex_);
    trace_.push_back(std::move(line));
    if (trace_.size() > kTraceLines) trace_.pop_front();
    ++traceEnd_;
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
    commanded_.wait_for(lock, timeout, [this] { return !inbox_.empty(); });
}

Hub::ClientId Hub::connect()
{
    const std::lock_guard lock(mutex_);
    const ClientId id = nextClient_++;
    Client& client = clients_[id];
    if (width_ > 0) {
        client.pending = {0, 0, width_ - 1, height_ - 1};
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
    if (!client.pending.empty() && client.inFlight < kUpdatesInFlight) {
        out.update = encodeUpdate(pixels_, width_, height_, client.pending);
        out.changedAt = client.changedAt;
        client.pending = {};
        client.changedAt.reset();
        ++client.inFlight;
    }
    if (client.statusSeen != statusVersion_ && !status_.empty()) {
        out.status = status_;
        client.statusSeen = statusVersion_;
    }
    if (client.traceSeen != traceEnd_) {
        const uint64_t kept = trace_.size();
        const uint64_t first = std::max(client.traceSeen, traceEnd_ - kept);
        out.trace = "{\"type\":\"trace\",\"lines\":[";
        for (uint64_t n = first; n < traceEnd_; ++n) {
            if (n != first) out.trace += ',';
            out.trace += jsonString(trace_[static_cast<size_t>(n - (traceEnd_ - kept))]);
        }
        out.trace += "]}";
        client.traceSeen = traceEnd_;
    }
    return out;
}

uint64_t Hub::waitForChange(uint64_t seen, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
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
