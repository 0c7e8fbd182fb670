// panel-sim --serve: the emulated panel shown and touched in a browser.
//
//   live::LiveView view(host, port, traceTee, log);   // listens (throws sim::Error)
//   options.trace = &view.trace();               // before the Panel is made
//   ... make the panel and its sim::RunControl ...
//   view.attach(control, board);                 // the pages see and drive it
//   control.serve(endNs);
//   view.detach();
//
// The view is one more front end of the run control: it publishes the
// display and the status to the hub after every slice and at every change
// of state (a debugger's halt shows as one), and hands the pages' commands
// (touch, pause and resume, one tick, one instruction, real time or fast) to
// the control's inbox; the server's threads bring the pages up to date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "inspector.h"
#include "live/hub.h"
#include "live/server.h"
#include "live/trace_log.h"
#include "run_control.h"

namespace live {

class LiveView : public sim::RunControl::Listener {
public:
    static constexpr std::chrono::milliseconds kStatusPeriod{100};
    // A click is held at least this long, so that the image sees it.
    static constexpr uint64_t kMinPressNs = sim::TouchScreen::kMinPressNs;

    // `tee`: where the serial trace goes as well (null: nowhere). `log`
    // hears of dropped touches and of the server's refusals.
    LiveView(const std::string& host, uint16_t port, std::ostream* tee, sim::Log log);
    ~LiveView() override;

    std::ostream& trace() { return trace_; }
    std::string url() const { return server_->url(); }
    Hub& hub() { return hub_; }
    Server& server() { return *server_; }

    // Image variables whose values the status shows by their type from the
    // image's debug information; throws sim::Error naming a variable that
    // the image does not have, or an image without debug information. Also
    // begins the inspection of the widget tree and the queue (widgets.json,
    // queue.json), from before boot on: call it once, before attach().
    void watch(sim::Panel& panel, const std::vector<std::string>& variables);

    // On the panel's thread: from now on the pages watch and drive the
    // panel of `control`, until detach().
    void attach(sim::RunControl& control, sim::BoardDevices& board);
    void detach();

    // sim::RunControl::Listener
    void stateChanged(const sim::RunState& state) override;
    void sliceEnded() override;

private:
    using Clock = std::chrono::steady_clock;

    void applyCommands();
    void publish();
    void publishInspection();

    std::vector<std::string> watched_;
    std::unique_ptr<debuginfo::PanelInspection> inspection_;
    sim::Log log_;
    Hub hub_;
    TraceLog trace_;
    std::unique_ptr<Server> server_;

    std::mutex attached_;                 // control_ as the server's threads see it
    sim::RunControl* control_ = nullptr;
    // The panel's thread only.
    sim::BoardDevices* board_ = nullptr;
    Status status_;
    uint64_t pressedAt_ = 0;        // virtual time of the press that began the touch
    uint64_t touchGeneration_ = 0;  // advanced by every press and drag
    Clock::time_point windowStart_;
    uint64_t windowInstructions_ = 0;
    uint64_t windowVirtual_ = 0;
    Clock::time_point lastStatus_;
    std::string lastSignificant_;
};

}  // namespace live
