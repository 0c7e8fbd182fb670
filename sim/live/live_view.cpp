#include "live/live_view.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace live {

LiveView::LiveView(const std::string& host, uint16_t port, std::ostream* tee, sim::Log log)
    : log_(std::move(log)), trace_(hub_, tee), server_(std::make_unique<Server>(hub_, host, port, log_))
{
}

void LiveView::watch(const sim::Panel& panel, const std::vector<std::string>& variables)
{
    for (const std::string& name : variables) {
        const uint32_t size = panel.symbolSize(name);
        const uint32_t width = size % 4 == 0 ? 4 : size % 2 == 0 ? 2 : 1;
        watched_.push_back({name, panel.symbol(name), width, std::clamp<uint32_t>(size / width, 1, kMaxWatchedValues)});
    }
}

void LiveView::run(sim::Panel& panel, sim::BoardDevices& board, bool realtime, uint64_t endNs,
                   const std::atomic<bool>& stop, const std::function<void()>& afterSlice)
{
    using Clock = std::chrono::steady_clock;
    sim::Machine& m = panel.machine();
    Status status;
    status.realtime = realtime;
    status.imageCalibration = board.connectTouch();
    m.setRealtime(realtime);

    bool paused = false;
    uint64_t pressedAt = 0;        // virtual time of the press that began the touch
    uint64_t touchGeneration = 0;  // advanced by every press and drag
    std::string ending;  // how the run ended, once it has
    unsigned steps = 0;
    Clock::time_point windowStart = Clock::now();
    uint64_t windowInstructions = m.instructions();
    uint64_t windowVirtual = m.now();
    Clock::time_point lastStatus;
    std::string lastSignificant;

    const auto publish = [&] {
        hub_.publishScreen(panel.screen());
        const Clock::time_point now = Clock::now();
        const double wall = std::chrono::duration<double>(now - windowStart).count();
        // Once the run has ended nothing runs, whatever the last window measured.
        const bool still = paused || !ending.empty();
        if (wall >= 0.5 || still) {
            status.instructionsPerSecond = still ? 0 : double(m.instructions() - windowInstructions) / wall;
            status.realTimeRatio = still ? 0 : double(m.now() - windowVirtual) / 1e9 / wall;
            windowStart = now;
            windowInstructions = m.instructions();
            windowVirtual = m.now();
        }
        status.virtualNs = m.now();
        status.instructions = m.instructions();
        status.paused = paused;
        status.state = !ending.empty() ? ending : paused ? "paused" : "running";
        status.touched = board.touch.touched();
        status.led = panel.resident().ledState();
        status.beeps = panel.resident().count("hmi_Beep");
        status.watched.clear();
        for (const Watched& w : watched_) {
            std::vector<int32_t> values;
            for (uint32_t i = 0; i < w.count; ++i) {
                const uint32_t at = w.address + w.width * i;
                values.push_back(w.width == 4   ? static_cast<int32_t>(m.read32(at))
                                 : w.width == 2 ? static_cast<int16_t>(m.read16(at))
                                                : static_cast<int8_t>(m.read8(at)));
            }
            status.watched.emplace_back(w.name, std::move(values));
        }
        // Times and counts go out ten times a second; anything else the
        // page shows (LED, beeper, touch, state, watched values) at once.
        Status significant = status;
        significant.virtualNs = significant.instructions = 0;
        significant.instructionsPerSecond = significant.realTimeRatio = 0;
        const std::string key = statusJson(significant);
        if (key != lastSignificant || now - lastStatus >= kStatusPeriod) {
            hub_.publishStatus(status);
            lastSignificant = key;
            lastStatus = now;
        }
    };

    const auto body = [&] {
        while (!stop && (endNs == 0 || m.now() < endNs)) {
            for (const Command& c : hub_.takeCommands()) {
                switch (c.kind) {
                case Command::Kind::Press:
                    try {
                        if (!board.touch.touched()) pressedAt = m.now();
                        ++touchGeneration;
                        board.touch.press(c.x, c.y);
                        status.touchX = c.x;
                        status.touchY = c.y;
                    } catch (const std::invalid_argument& e) {
                        log_("live view: dropped a press at (" + std::to_string(c.x) + ", " +
                             std::to_string(c.y) + "): " + e.what());
                    }
                    break;
                case Command::Kind::Release:
                    // A click shorter than the sampler's debouncing would
                    // never reach the image: the touch is held at least
                    // kMinPressNs of virtual time.
                    if (board.touch.touched()) {
                        if (m.now() >= pressedAt + kMinPressNs) {
                            board.touch.release();
                        } else {
                            m.scheduleAt(pressedAt + kMinPressNs, [&board, &touchGeneration, g = touchGeneration] {
                                if (touchGeneration == g && board.touch.touched()) board.touch.release();
                            });
                        }
                    }
                    break;
                case Command::Kind::Pause:
                    paused = true;
                    break;
                case Command::Kind::Resume:
                    if (paused) m.setRealtime(realtime);  // virtual time goes on from now, not from the pause
                    paused = false;
                    break;
                case Command::Kind::Step:
                    if (paused) ++steps;
                    break;
                case Command::Kind::Realtime:
                case Command::Kind::Fast:
                    realtime = c.kind == Command::Kind::Realtime;
                    status.realtime = realtime;
                    m.setRealtime(realtime);
                    break;
                case Command::Kind::Ack:
                    break;
                }
            }
            if (paused && steps == 0) {
                publish();
                hub_.waitForCommands(std::chrono::milliseconds(100));
                continue;
            }
            uint64_t slice = steps > 0 ? sim::kTickPeriodNs : kSliceNs;
            if (endNs != 0) slice = std::min(slice, endNs - m.now());
            if (steps > 0) {
                --steps;
                m.setRealtime(false);
                panel.runFor(slice);
                m.setRealtime(realtime);
            } else {
                panel.runFor(slice);
            }
            publish();
            afterSlice();
        }
    };
    try {
        body();
    } catch (const sim::Fatal& f) {
        // A stop request ends the run inside a slice, so the pages learn it
        // here as they learn a fatal state.
        const std::string report = f.what();
        ending = f.kind == sim::Fatal::Kind::Stopped ? "stopped"
                                                      : "fatal state: " + report.substr(0, report.find('\n'));
        publish();
        throw;
    }
    ending = stop ? "stopped" : "time up";
    publish();
}

}  // namespace live
