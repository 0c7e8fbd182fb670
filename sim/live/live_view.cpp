/*
 * Runs the panel's side of the browser view. The pages' commands wait in the hub, whose callback
 * posts applyCommands() to the run control, so that they take effect on the panel's thread; screen
 * and status go back through publish() after commands, slices and changes of state. watch() and
 * describe() come first, then attach(), which records the starting point and the snapshot that
 * restart() returns to, and at the end detach(). The threads share control_, which is written only
 * under attached_; status_, samples_ and the state of the touch belong to the panel's thread.
 */
#include "live/live_view.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "journal.h"

namespace live {

LiveView::LiveView(const std::string& host, uint16_t port, std::ostream* tee, sim::Log log)
    : log_(std::move(log)), trace_(hub_, tee), server_(std::make_unique<Server>(hub_, host, port, log_))
{
    hub_.onCommand([this] {
        // Held over both the test and the post, so that detach() cannot clear control_ between
        // them. Commands that come while control_ is null stay in the hub until attach() posts its
        // own applyCommands().
        const std::lock_guard lock(attached_);
        if (control_ != nullptr) control_->post([this] { applyCommands(); });
    });
}

LiveView::~LiveView() { detach(); }

void LiveView::watch(sim::Panel& panel, const std::vector<std::string>& variables)
{
    inspection_ = std::make_unique<debuginfo::PanelInspection>(panel.machine(), panel.image().path(), sim::kTickPeriodNs);
    for (const std::string& name : variables) addWatch(panel, name);
}

// Needs the inspection_ that watch() makes. A name already watched is left as it is, and a name is
// added only after both checks have passed. The debug information's error is turned into a
// sim::Error, the one type that applyCommands() catches around this call.
void LiveView::addWatch(const sim::Panel& panel, const std::string& name)
{
    if (std::find(watched_.begin(), watched_.end(), name) != watched_.end()) return;
    panel.symbol(name);  // throws naming a symbol that the image lacks altogether
    try {
        inspection_->info().require(name);
    } catch (const debuginfo::Error& e) {
        throw sim::Error(name + ": " + e.what());
    }
    watched_.push_back(name);
}

void LiveView::describe(const sim::Panel& panel, const Run& run)
{
    run_ = run;
    server_->setViewOnly(run.viewOnly);
    // The names a page may watch: the image's variables.
    std::vector<std::string> names;
    // Only names of letters, digits and underscores are offered, since the watch command takes no
    // others.
    for (const elf::Symbol& symbol : panel.image().symbols())
        if (symbol.type == 1 /* STT_OBJECT */ && symbol.size > 0 && !symbol.name.empty() &&
            symbol.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                std::string::npos)
            names.push_back(symbol.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string json = "[";
    // The text starts as "[" alone, so a size above 1 means that an element is there and a comma
    // is due: a and b give ["a","b"]. sayHello() builds its lists the same way.
    for (const std::string& name : names) json += (json.size() > 1 ? "," : "") + jsonString(name);
    server_->setSymbols(json + "]");
}

// The order matters: the baselines and the snapshot are taken before control_ is set, so that no
// command can reach the panel before there is a state to go back to, and the hello, which tells
// whether a restart is possible, comes after the snapshot.
void LiveView::attach(sim::RunControl& control, sim::BoardDevices& board)
{
    board_ = &board;
    status_.realtime = control.realtime();
    // An image takes touches once it has set a handler for them (before
    // connectTouch() sets the widgets' own where it set none).
    sim::Panel& panel = control.panel();
    try {
        takesTouch_ = panel.read32("g_pfnTSHandler") != 0;
    } catch (const sim::Error&) {
        // An image whose handler cannot be read counts as one that takes no touch; attaching goes
        // on.
        takesTouch_ = false;
    }
    status_.imageCalibration = board.connectTouch();
    status_.endNs = run_.endNs;
    samples_.clear();
    startNs_ = control.machine().now();
    // With these baselines publish() reports only what changes from now on, not the beeps and
    // flushes of the boot.
    eventLed_ = panel.resident().ledState();
    eventBeeps_ = panel.resident().count("hmi_Beep");
    eventFlushes_ = panel.resident().count("Flush");
    // A restart goes back to here: the image booted, the touch screen connected.
    try {
        booted_ = panel.snapshot();
    } catch (const sim::Error& e) {
        // The run goes on without a snapshot. The reason goes out in the hello and answers each
        // later request for a restart.
        noRestart_ = e.what();
    }
    {
        const std::lock_guard lock(attached_);
        control_ = &control;
    }
    sayHello();
    control.addListener(*this);
    // Commands that came before.
    control.post([this] { applyCommands(); });
    publish();
}

// The swap leaves null behind, so a second call, such as the destructor's after an explicit
// detach(), does nothing. Once the lock is released no server thread can post through the old
// pointer, and the listener is removed without holding it.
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

void LiveView::sliceEnded()
{
    // While the machine is not at rest the request stays set, and the end of a later slice tries
    // again.
    if (restartAsked_ && control_ != nullptr && control_->machine().atRest()) restart();
    publish();
}

std::vector<std::string> LiveView::images() const
{
    std::vector<std::string> files;
    if (run_.folder.empty()) return files;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(run_.folder, error)) {
        const std::string name = entry.path().filename().string();
        // Plain files only: a link could lead out of the folder.
        std::error_code statError;
        if (imageFileName(name) && std::filesystem::is_regular_file(entry.symlink_status(statError)))
            files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Sent at attach() and again after each restart; the folder is read anew each time, so the list of
// images is that of the moment.
void LiveView::sayHello()
{
    std::string files = "[";
    for (const std::string& file : images()) files += (files.size() > 1 ? "," : "") + jsonString(file);
    std::string ports = "[";
    for (unsigned port : run_.ports) ports += (ports.size() > 1 ? "," : "") + std::to_string(port);
    hub_.setHello(std::string("{\"type\":\"hello\",\"image\":") + jsonString(run_.image) +
                  ",\"run\":" + std::to_string(runs_) + ",\"endNs\":" + std::to_string(run_.endNs) +
                  ",\"startNs\":" + std::to_string(startNs_) + ",\"ports\":" + ports +
                  "],\"viewOnly\":" + (run_.viewOnly ? "true" : "false") +
                  ",\"takesTouch\":" + (takesTouch_ ? "true" : "false") +
                  ",\"restart\":" + (booted_ ? "true" : "false") + ",\"noRestart\":" + jsonString(noRestart_) +
                  ",\"images\":" + files + "]}");
}

void LiveView::restart()
{
    // Cleared before the attempt, so that a restore that fails is reported once and not tried
    // again at every slice.
    restartAsked_ = false;
    sim::Panel& panel = control_->panel();
    try {
        if (sim::Journal* journal = panel.journal()) journal->restore(*booted_);
        else panel.restore(*booted_);
    } catch (const sim::Error& e) {
        status_.notice = std::string("cannot restart: ") + e.what();
        return;
    }
    ++touchGeneration_;  // a release still due belongs to the run before
    // Samples and baselines of the old run must go, since measure() and publish() subtract
    // unsigned numbers: with 7 beeps as the baseline and 3 after the restore, 3 - 7 would wrap to
    // a huge count.
    samples_.clear();
    eventLed_ = panel.resident().ledState();
    eventBeeps_ = panel.resident().count("hmi_Beep");
    eventFlushes_ = panel.resident().count("Flush");
    status_.notice.clear();
    // Raised before sayHello(), so that the hello carries the new run's number.
    ++runs_;
    hub_.forgetLog();
    sayHello();
}

// Takes all waiting commands in one go, so a later posted call may find none. attach() sets board_
// before control_, hence a control_ that is not null also means a valid board_. The publish() at
// the end shows the effect even on a panel that stands still.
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
                // A press while the screen is touched is a drag: it moves the point but keeps
                // pressedAt_, so the minimum hold counts from the first contact.
                if (!board.touch.touched()) pressedAt_ = m.now();
                ++touchGeneration_;
                board.touch.press(c.x, c.y);
                if (sim::Journal* journal = control.panel().journal()) journal->touched(true, c.x, c.y);
                touchEvent(true, c.x, c.y);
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
                    if (sim::Journal* journal = control.panel().journal()) journal->touched(false, 0, 0);
                    touchEvent(false, 0, 0);
                } else {
                    // Made where the page's commands are, once every event
                    // of its time has run: where a replay makes it again.
                    m.scheduleAt(pressedAt_ + kMinPressNs, [this, &board, g = touchGeneration_] {
                        control_->post([this, &board, g] {
                            if (touchGeneration_ != g || !board.touch.touched()) return;
                            board.touch.release();
                            if (sim::Journal* journal = control_->panel().journal()) journal->touched(false, 0, 0);
                            touchEvent(false, 0, 0);
                        });
                    });
                }
            }
            break;
        case Command::Kind::Pause: control.pause(); break;
        case Command::Kind::Resume: control.resume(); break;
        // One step at a time: a step asked for while one runs is dropped.
        case Command::Kind::Step:
            // Ended is tested apart, so that a step cannot set a finished run going.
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
        case Command::Kind::Watch:
            try {
                addWatch(control.panel(), c.name);
                status_.notice.clear();
            } catch (const sim::Error& e) {
                status_.notice = std::string("cannot watch ") + c.name + ": " + e.what();
            }
            break;
        case Command::Kind::Unwatch:
            std::erase(watched_, c.name);
            status_.notice.clear();
            break;
        case Command::Kind::Restart:
            // No name, or the name of the running image, means going back to the snapshot; any
            // other name ends this run and leaves the path in nextImage_ for the caller.
            if (!c.name.empty() && c.name != run_.image) {
                // Another image: panel-sim starts again on it, once this run
                // has ended, if it still lies in the folder.
                const std::vector<std::string> files = images();
                // The parser has checked only the form of the name. Looking it up in a fresh
                // listing makes sure that the file is there now and is a plain file.
                if (std::find(files.begin(), files.end(), c.name) == files.end()) {
                    status_.notice = "cannot start on " + c.name + ": it is not an image beside " + run_.image;
                } else {
                    nextImage_ = (std::filesystem::path(run_.folder) / c.name).string();
                    control.end(sim::RunState::Why::Stopped);
                }
            } else if (booted_) {
                // Only a request: sliceEnded() does the restore, because the machine may be in the
                // middle of something here.
                restartAsked_ = true;
            } else {
                status_.notice = "cannot restart: " + noRestart_;
            }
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
    // Each read ends as a pair, true with the JSON or false with the error's text, so that a
    // widget tree that cannot be read does not keep the queue from going out, nor the other way
    // round.
    const auto json = [](const std::function<debuginfo::Value()>& read) {
        try {
            return std::make_pair(true, debuginfo::toJson(read()));
        } catch (const debuginfo::Error& e) {
            return std::make_pair(false, std::string(e.what()));
        }
    };
    hub_.publishInspection(json([this] { return inspection_->widgets(); }), json([this] { return inspection_->queue(); }));
}

// Sends the screen every time, timeline events when a counter or the LED differs from the
// baseline, and the status only when it is due. Without a control it does nothing, so calls after
// detach() are harmless to the pages' last view.
void LiveView::publish()
{
    if (control_ == nullptr) return;
    sim::RunControl& control = *control_;
    sim::Machine& m = control.machine();
    sim::Panel& panel = control.panel();
    const sim::RunState& state = control.current();
    hub_.publishScreen(panel.screen());
    const Clock::time_point now = Clock::now();
    const bool still = state.stopped();
    measure(still, now);
    status_.virtualNs = m.now();
    status_.instructions = m.instructions();
    status_.ended = state.kind == sim::RunState::Kind::Ended;
    status_.paused = still && !status_.ended;
    status_.state = sim::describe(state, [&panel](uint32_t a) { return panel.functionAt(a); });
    status_.touched = board_->touch.touched();
    status_.led = panel.resident().ledState();
    status_.beeps = panel.resident().count("hmi_Beep");
    const std::string event = "{\"t\":" + std::to_string(m.now()) + ",\"kind\":";
    // Events carry the difference since the last call, not the total: 5 beeps then and 7 now give
    // a count of 2. The baselines move on below, so each change is told once.
    if (status_.led != eventLed_) hub_.addEvent(event + "\"led\",\"on\":" + (status_.led != 0 ? "true}" : "false}"));
    if (status_.beeps != eventBeeps_) hub_.addEvent(event + "\"beep\",\"count\":" + std::to_string(status_.beeps - eventBeeps_) + "}");
    const uint64_t flushes = panel.resident().count("Flush");
    if (flushes != eventFlushes_) hub_.addEvent(event + "\"flush\",\"count\":" + std::to_string(flushes - eventFlushes_) + "}");
    eventLed_ = status_.led;
    eventBeeps_ = status_.beeps;
    eventFlushes_ = flushes;
    status_.watched.clear();
    for (const std::string& name : watched_) {
        try {
            status_.watched.emplace_back(name, debuginfo::toJson(inspection_->variable(name)));
        } catch (const debuginfo::Error& e) {
            // A variable that cannot be read stays in the list with the error's text as its value,
            // and the others still go out.
            status_.watched.emplace_back(name, debuginfo::toJson(debuginfo::Value::ofText(e.what())));
        }
    }
    // Times and counts go out ten times a second; anything else the page
    // shows (LED, beeper, touch, state, watched values) at once.
    Status significant = status_;
    significant.virtualNs = significant.instructions = 0;
    significant.instructionsPerSecond = significant.realTimeRatio = significant.load = 0;
    significant.flushesPerSecond = 0;
    significant.flushes = 0;
    // The text of the status without its running numbers serves as the key. If the last status
    // went out 40 ms ago, a changed LED alters the key and goes out now, while a higher
    // instruction count alone waits until 100 ms have passed.
    const std::string key = statusJson(significant);
    // A panel that stands still changes only on request (a step): each
    // change goes out at once.
    if (key != lastSignificant_ || still || now - lastStatus_ >= kStatusPeriod) {
        hub_.publishStatus(status_);
        lastSignificant_ = key;
        lastStatus_ = now;
        publishInspection();
    }
}

}  // namespace live

namespace live {

// Stamped with virtual time. A release carries no position, so the zeros its callers pass never
// reach the pages.
void LiveView::touchEvent(bool press, int32_t x, int32_t y)
{
    const uint64_t now = control_->machine().now();
    std::string json = "{\"t\":" + std::to_string(now) + ",\"kind\":\"touch\",\"press\":" + (press ? "true" : "false");
    if (press) json += ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
    hub_.addEvent(json + "}");
}

// Each call adds a sample of both clocks and both counters, then takes differences against the
// oldest sample within the last second: of wall time for speed, of virtual time for the load. The
// two windows differ whenever the panel does not run in real time.
void LiveView::measure(bool still, Clock::time_point now)
{
    sim::Machine& m = control_->machine();
    const uint64_t flushes = control_->panel().resident().count("Flush");
    status_.flushes = flushes;
    // A panel that stands still runs nothing, whatever the last second
    // measured; its load is that of the last second it ran.
    if (still) {
        status_.instructionsPerSecond = status_.realTimeRatio = 0;
        // Starting afresh keeps the time spent standing still out of the rates after a resume.
        samples_.clear();
        return;
    }
    samples_.push_back({now, m.now(), m.instructions(), flushes});
    const auto second = std::chrono::seconds(1);
    // The front goes only if the sample behind it is also at least a second old on both clocks, so
    // the queue still spans both windows. With ages of 2.0, 1.5, 1.1, 0.5 and 0 s on both, the
    // first two go and 1.1 stays.
    while (samples_.size() > 2 && samples_[1].wall <= now - second && samples_[1].virtualNs + sim::kNsPerSecond <= m.now())
        samples_.pop_front();
    // The rates over the last wall second: the oldest sample in it (the
    // samples are in order of both times).
    auto inWall = std::partition_point(samples_.begin(), samples_.end(),
                                       [&](const Sample& s) { return s.wall < now - second; });
    if (inWall == samples_.end()) --inWall;
    const Sample* wallStart = &*inWall;
    const double wall = std::chrono::duration<double>(now - wallStart->wall).count();
    // Over a shorter time the quotient would jump about, so the earlier values stand until 0.2 s
    // are covered. A ratio of 0.5 means half a virtual second in each wall second.
    if (wall >= 0.2) {
        status_.instructionsPerSecond = double(m.instructions() - wallStart->instructions) / wall;
        status_.realTimeRatio = double(m.now() - wallStart->virtualNs) / 1e9 / wall;
    }
    // The load over the last virtual second.
    auto inVirtual = std::partition_point(samples_.begin(), samples_.end(), [&](const Sample& s) {
        return s.virtualNs + sim::kNsPerSecond < m.now();
    });
    if (inVirtual == samples_.end()) --inVirtual;
    const Sample* virtualStart = &*inVirtual;
    const uint64_t span = m.now() - virtualStart->virtualNs;
    // Below 100 ms of virtual time the last load stands, which also rules out a division by zero.
    // Instructions worth 250 ms in a span of 1000 ms give a load of 0.25.
    if (span >= 100 * sim::kNsPerMs) {
        status_.load = double((m.instructions() - virtualStart->instructions) * sim::kNsPerInstruction) / double(span);
        status_.flushesPerSecond = double(flushes - virtualStart->flushes) * 1e9 / double(span);
    }
}

}  // namespace live
