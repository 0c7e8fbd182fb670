// What the emulator thread and the live view's server share: the display as
// last published with each page's pending dirty area, the status, the last
// lines of the serial trace, and the commands from the pages. The emulator
// thread only ever takes the lock for a copy: it never waits for a page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framebuffer.h"
#include "live/protocol.h"
#include "png_file.h"

namespace live {

struct Status {
    uint64_t virtualNs = 0;
    uint64_t instructions = 0;
    double instructionsPerSecond = 0;
    double realTimeRatio = 0;  // virtual seconds per wall second
    bool paused = false;
    bool realtime = true;
    bool touched = false;
    int32_t touchX = 0, touchY = 0;
    uint32_t led = 0;
    uint64_t beeps = 0;
    bool imageCalibration = false;  // false: the emulator's default set is in use
    uint64_t endNs = 0;             // virtual time at which the run ends; 0: none
    double load = 0;                // share of the core's time busy over the last second of virtual time
    double flushesPerSecond = 0;    // over the same second
    uint64_t flushes = 0;
    std::string notice;             // the last command's trouble, if any
    bool ended = false;
    // "running", "paused", "halted at F (why)", or how the run ended
    std::string state = "running";
    // Watched image variables: each name with its value by its type, as JSON.
    std::vector<std::pair<std::string, std::string>> watched;
};

std::string statusJson(const Status& status);

class Hub {
public:
    using ClientId = uint64_t;
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kTraceLines = 400;
    static constexpr size_t kEvents = 2000;
    static constexpr int kUpdatesInFlight = 2;  // unacknowledged updates a page may have
    // Rectangles in one update at most: more are merged, as are those that
    // cost fewer bytes as their union.
    static constexpr size_t kMaxAreas = 4;

    // Emulator side.
    // Copies what changed on `screen` since the last call (all of it the
    // first time, or when the screen is another one) and marks it pending
    // for every page.
    void publishScreen(const sim::Framebuffer& screen);
    void publishStatus(const Status& status);
    // What every page is sent first, before any update (a JSON object).
    void setHello(std::string json);
    void addTrace(std::string line);
    // The inspector's widget tree and queue: each true with its JSON, or
    // false with why it cannot be read.
    using Inspected = std::pair<bool, std::string>;
    void publishInspection(Inspected widgets, Inspected queue);
    // One event of the panel for the pages' timeline, a JSON object with its
    // virtual time "t" in ns and its "kind" (led, beep, touch, flush); the
    // last kEvents are kept for pages that connect later.
    void addEvent(std::string json);
    // Forgets the kept trace lines and events (the panel booted again).
    void forgetLog();
    // The commands posted since the last call, in order (acks excepted).
    std::vector<Command> takeCommands();
    // Waits up to `timeout` for a command.
    void waitForCommands(std::chrono::milliseconds timeout);
    // Called on the server's thread after each command comes in; nothing
    // resets it.
    void onCommand(std::function<void()> fn);

    // Server side.
    ClientId connect();
    // Forgets the page; a touch that it was holding is released.
    void disconnect(ClientId client);
    void post(ClientId client, const Command& command);

    struct Outgoing {
        std::vector<uint8_t> update;  // empty: none
        std::vector<Area> areas;      // the update's
        std::string hello;            // empty: sent before
        std::optional<Clock::time_point> changedAt;  // when the update's first change was published
        std::string status;           // empty: unchanged
        std::string trace;            // empty: no new lines
        std::string events;           // empty: no new events
    };
    // What `client` is to be sent now; counts an update as in flight.
    Outgoing next(ClientId client);
    // Waits up to `timeout` for something newer than `seen` (a value this
    // returned before, 0 at first) for some page; returns what is now seen.
    uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds timeout);
    // Wakes waitForChange (when the server stops).
    void wake();

    // The display as last published, and its size (0 x 0 before the first).
    capture::RgbImage image() const;
    std::pair<int, int> size() const;
    // As last published; false with why before the first.
    Inspected widgets() const;
    Inspected queue() const;

private:
    struct Client {
        std::vector<Area> pending;
        bool helloSent = false;
        std::optional<Clock::time_point> changedAt;
        int inFlight = 0;
        uint64_t statusSeen = 0;
        uint64_t traceSeen = 0;
        uint64_t eventsSeen = 0;
    };
    // The lines of `kept` after `seen` (of `end` ever added) as a message of `type`.
    static std::string linesAfter(const char* type, const char* field, const std::deque<std::string>& kept,
                                  uint64_t end, uint64_t& seen, bool quote);

    // Copies the pixels of `area` that differ from the kept display into it;
    // the smallest area that holds them.
    Area copyChanged(const std::vector<uint16_t>& screen, const Area& area);
    static std::vector<Area> fewAreas(std::vector<Area> areas);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable commanded_;
    uint64_t generation_ = 0;

    int width_ = 0, height_ = 0;
    std::vector<uint16_t> pixels_;
    const sim::Framebuffer* screen_ = nullptr;
    uint64_t screenCount_ = 0;

    std::map<ClientId, Client> clients_;
    ClientId nextClient_ = 1;
    ClientId touchOwner_ = 0;

    std::string hello_;
    std::string status_;
    uint64_t statusVersion_ = 0;
    std::deque<std::string> trace_;
    uint64_t traceEnd_ = 0;  // number of lines ever added
    std::deque<std::string> events_;
    uint64_t eventsEnd_ = 0;

    Inspected widgets_{false, "the panel has not been inspected yet"};
    Inspected queue_{false, "the panel has not been inspected yet"};

    std::vector<Command> inbox_;
    std::function<void()> onCommand_;
};

}  // namespace live
