// panel-sim --serve: the emulated panel shown and touched in a browser.
//
//   live::LiveView view(host, port, traceTee, log);   // listens (throws sim::Error)
//   options.trace = &view.trace();               // before the Panel is made
//   ... make and boot the panel ...
//   view.run(panel, board, realtime, endNs, stop, afterSlice);
//
// run() is the emulator's own loop, on the calling thread: it runs the panel
// in slices of a few milliseconds of virtual time, carries out the pages'
// commands between slices (touch, pause and resume, one tick, real time or
// fast) and publishes the display and the status to the hub, from which the
// server's threads bring the pages up to date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "live/hub.h"
#include "live/server.h"
#include "live/trace_log.h"

namespace live {

class LiveView {
public:
    static constexpr uint64_t kSliceNs = 5 * sim::kNsPerMs;
    static constexpr std::chrono::milliseconds kStatusPeriod{100};
    // A click is held at least this long, so that the image sees it.
    static constexpr uint64_t kMinPressNs = sim::TouchScreen::kMinPressNs;

    // `tee`: where the serial trace goes as well (null: nowhere). `log`
    // hears of dropped touches and of the server's refusals.
    LiveView(const std::string& host, uint16_t port, std::ostream* tee, sim::Log log);

    std::ostream& trace() { return trace_; }
    std::string url() const { return server_->url(); }
    Hub& hub() { return hub_; }
    Server& server() { return *server_; }

    // Image variables whose values the status shows, as up to 8 signed
    // numbers each: of 32 bits, or of 16 (8) bits for a variable whose size
    // is not a multiple of 4 (2) bytes; throws sim::Error naming a variable
    // that the image does not have.
    void watch(const sim::Panel& panel, const std::vector<std::string>& variables);

    // Runs until `stop` or, when endNs is not 0, until virtual time endNs;
    // calls `afterSlice` after every slice. Throws sim::Fatal as
    // Panel::runFor does.
    void run(sim::Panel& panel, sim::BoardDevices& board, bool realtime, uint64_t endNs,
             const std::atomic<bool>& stop, const std::function<void()>& afterSlice);

private:
    static constexpr uint32_t kMaxWatchedValues = 8;
    struct Watched {
        std::string name;
        uint32_t address;
        uint32_t width;  // bytes of each value: 4, 2 or 1
        uint32_t count;
    };
    std::vector<Watched> watched_;
    sim::Log log_;
    Hub hub_;
    TraceLog trace_;
    std::unique_ptr<Server> server_;
};

}  // namespace live
