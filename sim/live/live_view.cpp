#include "live/live_view.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace live {

LiveView::LiveView(const std::string& host, uint16_t port, std::ostream* tee, sim::Log log)
    : log_(std::move(log)), trace_(hub_, tee), server_(std::make_unique<Server>(hub_, host, port, log_))
{
    hub_.onCommand([this] {
        const std::lock_guard lock(attached_);
        if (control_ != nullptr) control_->post([this] { applyCommands(); });
    });
}

LiveView::~LiveView() { detach(); }

void LiveView::watch(sim::Panel& panel, const std::vector<std::string>& variables)
{
    inspection_ = std::make_unique<debuginfo::PanelInspection>(panel.machine(), panel.image().path(), sim::kTickPeriodNs);
    for (const std::string& name : variables) {
        panel.symbol(name);  // throws naming a symbol that the image lacks altogether
        try {
            inspection_->info().require(name);
        } catch (const debuginfo::Error& e) {
            throw sim::Error(name + ": " + e.what());
        }
        watched_.push_back(name);
    }
}

void LiveView::attach(sim::RunControl& control, sim::BoardDevices& board)
{
    board_ = &board;
    status_.realtime = control.realtime();
    status_.imageCalibration = board.connectTouch();
    windowStart_ = Clock::now();
    windowInstructions_ = control.machine().instructions();
    windowVirtual_ = control.machine().now();
    {
        const std::lock_guard lock(attached_);
        control_ = &control;
    }
    control.addListener(*this);
    // Commands that came before.
    control.post([this] { applyCommands(); });
    publish();
}

void LiveView::detach()
{
    sim::RunControl* control = nullptr;
    {
        const std::lock_guard lock(attached_);
        std::swap(control, control_);
    }
    if (control != nullptr) control->removeListener(*this);
}

void LiveView::stateChanged(const sim::RunState&) { publish(); }

void LiveView::sliceEnded() { publish(); }

void LiveView::applyCommands()
{
    if (control_ == nullptr) return;
    sim::RunControl& control = *control_;
    sim::Machine& m = control.machine();
    sim::BoardDevices& board = *board_;
    const sim::RunState& state = control.current();
    for (const Command& c : hub_.takeCommands()) {
        switch (c.kind) {
        case Command::Kind::Press:
            try {
                if (!board.touch.touched()) pressedAt_ = m.now();
                ++touchGeneration_;
                board.touch.press(c.x, c.y);
                status_.touchX = c.x;
                status_.touchY = c.y;
            } catch (const std::invalid_argument& e) {
                log_("live view: dropped a press at (" + std::to_string(c.x) + ", " + std::to_string(c.y) +
                     "): " + e.what());
            }
            break;
        case Command::Kind::Release:
            // A click shorter than the sampler's debouncing would never
            // reach the image: the touch is held at least kMinPressNs of
            // virtual time.
            if (board.touch.touched()) {
                if (m.now() >= pressedAt_ + kMinPressNs) {
                    board.touch.release();
                } else {
                    m.scheduleAt(pressedAt_ + kMinPressNs, [this, &board, g = touchGeneration_] {
                        if (touchGeneration_ == g && board.touch.touched()) board.touch.release();
                    });
                }
            }
            break;
        case Command::Kind::Pause: control.pause(); break;
        case Command::Kind::Resume: control.resume(); break;
        // One step at a time: a step asked for while one runs is dropped.
        case Command::Kind::Step:
            if (state.stopped() && state.kind != sim::RunState::Kind::Ended) control.go(sim::RunControl::Go::time(sim::kTickPeriodNs));
            break;
        case Command::Kind::StepInstruction:
            if (state.stopped() && state.kind != sim::RunState::Kind::Ended) control.go(sim::RunControl::Go::instruction());
            break;
        case Command::Kind::Realtime:
        case Command::Kind::Fast:
            status_.realtime = c.kind == Command::Kind::Realtime;
            control.setRealtime(status_.realtime);
            break;
        case Command::Kind::Ack: break;
        }
    }
    publish();
}

// The widget tree and the queue as the image's memory holds them, as
// often as the status goes out.
void LiveView::publishInspection()
{
    if (!inspection_) return;
    const auto json = [](const std::function<debuginfo::Value()>& read) {
        try {
            return std::make_pair(true, debuginfo::toJson(read()));
        } catch (const debuginfo::Error& e) {
            return std::make_pair(false, std::string(e.what()));
        }
    };
    hub_.publishInspection(json([this] { return inspection_->widgets(); }), json([this] { return inspection_->queue(); }));
}

void LiveView::publish()
{
    if (control_ == nullptr) return;
    sim::RunControl& control = *control_;
    sim::Machine& m = control.machine();
    sim::Panel& panel = control.panel();
    const sim::RunState& state = control.current();
    hub_.publishScreen(panel.screen());
    const Clock::time_point now = Clock::now();
    const double wall = std::chrono::duration<double>(now - windowStart_).count();
    // A panel that stands still runs nothing, whatever the last window measured.
    const bool still = state.stopped();
    if (wall >= 0.5 || still) {
        status_.instructionsPerSecond = still || wall <= 0 ? 0 : double(m.instructions() - windowInstructions_) / wall;
        status_.realTimeRatio = still || wall <= 0 ? 0 : double(m.now() - windowVirtual_) / 1e9 / wall;
        windowStart_ = now;
        windowInstructions_ = m.instructions();
        windowVirtual_ = m.now();
    }
    status_.virtualNs = m.now();
    status_.instructions = m.instructions();
    status_.ended = state.kind == sim::RunState::Kind::Ended;
    status_.paused = still && !status_.ended;
    status_.state = sim::describe(state, [&panel](uint32_t a) { return panel.functionAt(a); });
    status_.touched = board_->touch.touched();
    status_.led = panel.resident().ledState();
    status_.beeps = panel.resident().count("hmi_Beep");
    status_.watched.clear();
    for (const std::string& name : watched_) {
        try {
            status_.watched.emplace_back(name, debuginfo::toJson(inspection_->variable(name)));
        } catch (const debuginfo::Error& e) {
            status_.watched.emplace_back(name, debuginfo::toJson(debuginfo::Value::ofText(e.what())));
        }
    }
    // Times and counts go out ten times a second; anything else the page
    // shows (LED, beeper, touch, state, watched values) at once.
    Status significant = status_;
    significant.virtualNs = significant.instructions = 0;
    significant.instructionsPerSecond = significant.realTimeRatio = 0;
    const std::string key = statusJson(significant);
    if (key != lastSignificant_ || now - lastStatus_ >= kStatusPeriod) {
        hub_.publishStatus(status_);
        lastSignificant_ = key;
        lastStatus_ = now;
        publishInspection();
    }
}

}  // namespace live
