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
// (touch, pause and resume, one tick, one instruction, real time or fast,
// watches) to the control's inbox; the server's threads bring the pages up
// to date. The status carries the panel's load: the share of the core's
// time over the last second of virtual time spent executing the image's
// instructions rather than idle in the resident firmware's loop (or waiting
// in a service), exact since virtual time is counted from them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "widget_tree.h"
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

    // What the pages are told of the run before it starts: the image's file
    // name, the virtual time at which it ends (0: none), the COM ports given
    // a device, and whether pages may only watch (no touch, pause, step or
    // speed: such commands are dropped).
    struct Run {
        std::string image;
        uint64_t endNs = 0;
        std::vector<unsigned> ports;
        bool viewOnly = false;
        // The image's folder, whose other images a restart may start on
        // (empty: none).
        std::string folder;
    };
    void describe(const sim::Panel& panel, const Run& run);
    // After the run: the image a page asked the panel to start on instead
    // (a file of the run's folder), or empty.
    const std::string& nextImage() const { return nextImage_; }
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
    void addWatch(const sim::Panel& panel, const std::string& name);
    // The load and the rates over the last second.
    void measure(bool still, Clock::time_point now);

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
    struct Sample {
        Clock::time_point wall;
        uint64_t virtualNs;
        uint64_t instructions;
        uint64_t flushes;
    };
    std::deque<Sample> samples_;  // the last second of wall and of virtual time, oldest first
    Run run_;
    bool takesTouch_ = false;
    uint64_t startNs_ = 0;  // virtual time when the pages began to drive the panel (a touch script's 0)
    // What the timeline was told last.
    uint32_t eventLed_ = 0;
    uint64_t eventBeeps_ = 0;
    uint64_t eventFlushes_ = 0;
    void touchEvent(bool press, int32_t x, int32_t y);
    void sayHello();
    // A restart waits for the end of a slice, where the panel is at rest.
    void restart();
    std::optional<sim::Snapshot> booted_;  // the panel when the pages began to drive it
    std::string noRestart_;                // why there is none
    bool restartAsked_ = false;
    std::string nextImage_;
    // The ELF files of the run's folder, by name.
    std::vector<std::string> images() const;
    uint64_t runs_ = 1;                    // boots the pages have seen
    Clock::time_point lastStatus_;
    std::string lastSignificant_;
};

}  // namespace live
