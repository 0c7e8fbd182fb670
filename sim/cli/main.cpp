// panel-sim: runs the real panel_app image in the emulated panel.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "board_devices.h"
#include "cli/gdb_option.h"
#include "coverage.h"
#include "history.h"
#include "input_file.h"
#include "journal.h"
#include "live/live_view.h"
#include "modbus_slave_model.h"
#include "net/address.h"
#include "panel.h"
#include "png_file.h"
#include "run_control.h"
#include "source_lines.h"
#include "profile.h"
#include "program.h"
#include "state_option.h"

namespace {

using program::kBadInput;
using program::kOk;
// Exit code of a run that began and went wrong: a fatal state, a replay that diverged, an output
// that could not be written. What is refused on the way to the run gives kBadInput.
constexpr int kFatal = program::kFailed;
// A touch script is a line of some 20 bytes per event: this is hours of them.
constexpr uint64_t kMostTouchScript = 16u << 20;

// Shared between the signal handler and the run: main gives its address to RunControl, which ends
// the run once it is set. Nothing here clears it again.
std::atomic<bool> g_stop{false};

// The handler does no more than store to the atomic, since few library calls are allowed inside a
// signal handler. The printing and saving happen in main after the run has ended.
void onSignal(int) { g_stop = true; }

// A device given for a port must be there and be a terminal, or the run
// would go on with the port silently failing.
bool checkDevice(unsigned port, const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a carrier on a modem line, and O_NOCTTY keeps the
    // device from becoming the controlling terminal, where its hangup or a Ctrl-C byte could
    // signal the process.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "panel-sim: --com" << port << " " << path << ": cannot open: " << std::strerror(errno) << "\n";
        return false;
    }
    // Asked before the close, as the descriptor means nothing after it. The descriptor is only for
    // this test: main passes the path on, not the open file.
    const bool tty = isatty(fd) != 0;
    close(fd);
    if (!tty) std::cerr << "panel-sim: --com" << port << " " << path << ": not a serial device\n";
    return tty;
}

// The screenshot file: its pixels kept as written, brought up to date from
// the screen's dirty rectangle, and written aside and renamed, so that a
// viewer never reads half a file.
class Screenshot {
public:
    explicit Screenshot(std::string path) : path_(std::move(path)) {}

    // Writes the file when the screen changed since the last write (or
    // `always`); false when it cannot be written.
    //
    // Flat out, the panel's time runs far ahead of the wall clock and a PNG
    // at every change would cost more than the run: `soon()` is false for a
    // write within a quarter of a second of wall time of the last one, and
    // the write at the end catches up.
    bool update(const sim::Framebuffer& screen, bool always = false)
    {
        // Without --screenshot the path is empty and every update counts as done, so callers need
        // not ask whether a screenshot was wanted.
        if (path_.empty()) return true;
        // The kept pixels can be patched only if they came from this very framebuffer at this
        // size. Another object or size, or the first call with shown_ still null, takes the whole
        // screen again.
        const bool same = &screen == shown_ && image_.width == screen.width() && image_.height == screen.height();
        if (same && screen.changeCount() == count_ && !always) return true;
        // Both corners belong to the rectangle, hence the - 1: a 320x240 screen is 0,0 to 319,239.
        // The loops below run to x1 and y1 inclusive for the same reason.
        sim::Rectangle dirty{0, 0, screen.width() - 1, screen.height() - 1};
        if (same) {
            // count_ is the change count image_ was last brought up to, so this covers what was
            // painted since then, however many flushes or slices were skipped in between.
            dirty = screen.dirtySince(count_);
        } else {
            // Three bytes a pixel: 320 x 240 x 3 = 230400 bytes. The buffer starts as zeros and is
            // filled completely, since dirty still spans the whole screen on this path.
            image_ = {screen.width(), screen.height(),
                      std::vector<uint8_t>(static_cast<size_t>(screen.width() * screen.height()) * 3)};
        }
        for (int y = dirty.y0; y <= dirty.y1; ++y)
            for (int x = dirty.x0; x <= dirty.x1; ++x) image_.set(x, y, sim::Framebuffer::toRgb(screen.pixel(x, y)));
        // shown_ and count_ describe image_, not the file, so they move on even if the write below
        // fails. The next write puts out all of image_, which then includes what the failed one
        // would have shown.
        shown_ = &screen;
        count_ = screen.changeCount();
        try {
            // The temporary file lies beside the final one, so the rename stays within one
            // filesystem, where it replaces the old file in a single step. A failed write leaves
            // the previous screenshot in place.
            capture::writePng(path_ + ".part", image_);
            if (std::rename((path_ + ".part").c_str(), path_.c_str()) != 0)
                throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
            return true;
        } catch (const std::exception& e) {
            std::cerr << "panel-sim: " << e.what() << "\n";
            return false;
        }
    }

    // Asking has an effect: an answer of false books the next quarter second. Calls at 0, 100 and
    // 260 ms give false, true, false, and the last one moves the limit to 510 ms. Ask only when
    // ready to call update() on false.
    bool soon()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextWall_) return true;
        nextWall_ = now + std::chrono::milliseconds(250);
        return false;
    }

private:
    // Starts at the clock's epoch, so the first call of soon() lets a write through.
    std::chrono::steady_clock::time_point nextWall_{};
    std::string path_;
    // Only compared with the address of the screen passed in, never read through.
    const sim::Framebuffer* shown_ = nullptr;
    uint64_t count_ = 0;
    capture::RgbImage image_;
};

// The command line again, with `image` for --image's value and `serve`
// for --serve's.
std::vector<std::string> againOn(int argc, char** argv, const std::string& image, const std::string& serve)
{
    // The program name is kept as it was, and options are looked for from index 1 on.
    std::vector<std::string> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Handles both spellings, "--image a.elf" and "--image=a.elf". In the first the value is
        // its own argument, so ++i steps over the old one. True means the argument has been dealt
        // with.
        const auto replaced = [&](const std::string& option, const std::string& value) {
            if (arg == option && i + 1 < argc) {
                args.insert(args.end(), {arg, value});
                ++i;
                return true;
            }
            if (arg.starts_with(option + "=")) {
                args.push_back(option + "=" + value);
                return true;
            }
            return false;
        };
        if (!replaced("--image", image) && !replaced("--serve", serve)) args.push_back(arg);
    }
    return args;
}

}  // namespace

// Goes through four stages whose order matters: read and check the options, build the panel with
// what hangs on it, run it, then save and report. The first two return kBadInput directly. From
// the end of the run on, failures are gathered in code instead, so that one lost output does not
// keep the others from being written.
int main(int argc, char** argv)
{
    CLI::App app{
        "Runs the panel_app image in the emulated panel: the Cortex-M3 at 50 MHz (virtual time from executed\n"
        "instructions), the resident firmware's services, a 320x240 framebuffer display, SysTick at 100 Hz.\n"
        "The run ends when the time is up or on Ctrl-C.",
        "panel-sim"};
    program::prepare(app, "the image reaches a fatal state (stuck in a fault handler, an access outside mapped "
                          "memory, a call through a null slot)");
    app.set_version_flag("--version", std::string("panel-sim ") + program::version() + "\nengine: " + sim::Machine::engine());
    std::string image;
    // Holds all four ports once the options are added, with an empty text for those not given, so
    // each loop over it skips empty devices. The parser keeps references to the values, which stay
    // put in a std::map as more are inserted.
    std::map<unsigned, std::string> com;
    // Stays 0 without --seconds, which stands for no time limit throughout.
    double seconds = 0;
    bool realtime = false;
    bool fast = false;
    std::string screenshotPath;
    bool trace = false;
    std::string flashFile;
    unsigned responseMs = 500;
    unsigned byteMs = 500;
    std::string touchFile;
    std::string serveAddress;
    std::vector<std::string> watched;
    std::string profilePath;
    std::string coveragePath;

    app.add_option("--image", image, "the panel_app ELF image")->required()->check(CLI::ExistingFile);
    for (unsigned port = 1; port <= 4; ++port)
        app.add_option("--com" + std::to_string(port), com[port],
                       "host serial device for COM" + std::to_string(port) +
                           " (a /dev/tty* or a pseudo-terminal), or sim:modbus[,NAME=VALUE...] for the built-in "
                           "Modbus RTU slave model in virtual time (values=V0:...:V6 repeatable, fault=[N:]KIND "
                           "repeatable, fault-rate=R, seed=N, slow-ms=N, slave=N; as modbus-slave's options)");
    // Virtual time counts nanoseconds in 64 bits; a billion seconds keeps far below their end.
    app.add_option("--seconds", seconds, "virtual seconds to run (default: until Ctrl-C)")
        ->check(program::positive(1e9));
    auto* realtimeFlag = app.add_flag("--realtime", realtime,
                                      "pace virtual time to the wall clock (default without --seconds)");
    auto* fastFlag = app.add_flag("--fast", fast, "run as fast as the host can (default with --seconds)");
    realtimeFlag->excludes(fastFlag);
    app.add_option("--screenshot", screenshotPath,
                   "PNG file written at each display flush, whenever the screen has changed, and at exit");
    app.add_flag("--trace", trace, "log every serial frame in hex with its virtual time, on standard output");
    app.add_option("--flash", flashFile, "file that keeps the user flash (default: in memory only)");
    app.add_option("--response-timeout", responseMs, "serial response timeout in ms (default 500)")
        ->check(CLI::Range(1u, 600000u));
    app.add_option("--byte-timeout", byteMs, "serial inter-byte timeout in ms (default 500)")
        ->check(CLI::Range(1u, 600000u));
    app.add_option("--touch", touchFile,
                   "touch script played from the start: 'calibration A B C D E F G', '<ms> press <x> <y>', "
                   "'<ms> release', one a line")
        ->check(CLI::ExistingFile);
    app.add_option("--serve", serveAddress,
                   "[HOST:]PORT: show the running panel in a browser at http://HOST:PORT/ (HOST 127.0.0.1 unless "
                   "given; port 0 picks a free one): watch and touch it, pause, step, real time or fast");
    app.add_option("--watch", watched, "with --serve: an image variable whose value the page shows (repeatable)");
    bool viewOnly = false;
    app.add_flag("--view-only", viewOnly, "with --serve: pages may watch the panel but not touch, pause, step or "
                                          "change its speed");
    app.add_option("--profile", profilePath,
                   "instruction profile of the image written at exit: FILE (a table per function, thread mode and "
                   "each exception apart, and the cost of each entry point per call) and FILE.folded (folded "
                   "stacks for flame-graph tools); also prints the stack high-water mark");
    app.add_option("--coverage", coveragePath,
                   "lcov tracefile of the image written at exit: every source line of the image with its count, "
                   "and each conditional branch with how often it was taken and not taken");
    std::string recordPath;
    std::string replayPath;
    auto* recordOption = app.add_option(
        "--record", recordPath,
        "FILE: record every input that reaches the panel from outside (serial answers, touches, writes from GDB) "
        "with the virtual time it came at, from the end of the boot on, so that --replay runs the session again");
    auto* replayOption =
        app.add_option("--replay", replayPath,
                       "FILE: run a session that --record recorded, on its image, with no serial device, page or "
                       "debugger needed: the same serial trace, screens and instruction counts; it ends where the "
                       "record does, exit 1 where the run leaves the record")
            ->check(CLI::ExistingFile);
    recordOption->excludes(replayOption);
    GdbOption gdbOption;
    addGdbOptions(app, gdbOption);
    StateOption stateOption;
    addStateOptions(app, stateOption);
    program::refuseEmptyText(app);
    // A value here is an exit code: the command line was wrong, or asked for something like
    // --version that ends the program at once.
    if (const auto exit = program::parse(app, argc, argv)) return *exit;
    // Output places are looked at now because the files are written at or near the end, when a
    // mistyped folder would cost the whole run.
    for (const std::string* path : {&screenshotPath, &profilePath, &stateOption.save, &coveragePath, &recordPath}) {
        if (path->empty()) continue;
        // The option is told by the address of its variable, not by its text, as two options may
        // have been given the same path.
        const std::string option = path == &profilePath      ? "--profile "
                                   : path == &screenshotPath ? "--screenshot "
                                   : path == &coveragePath   ? "--coverage "
                                   : path == &recordPath     ? "--record "
                                                             : "--save-state ";
        // A bare name such as "out.png" has an empty parent path and means the current folder, so
        // there is nothing to look up.
        const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder))
            return program::error(app, option + *path + ": no folder " + folder.string(), kBadInput);
        // The screenshot is renamed into place, which would replace a device
        // or fail on a folder at the end of the run.
        if (std::filesystem::exists(*path) && !std::filesystem::is_regular_file(*path))
            return program::error(app, option + *path + ": not a regular file", kBadInput);
    }

    // Filled only for --replay. It is kept until the journal takes it over just before the run, so
    // most steps below ask this optional whether they serve a replay.
    std::optional<sim::Record> record;
    // A replay must get its inputs and its starting state from the record alone. Every option that
    // would bring in another source is refused before the record is read.
    if (!replayPath.empty()) {
        for (const auto& [port, device] : com)
            if (!device.empty())
                return program::error(app, "--replay takes its serial answers from the record: no --com" + std::to_string(port), kBadInput);
        if (!touchFile.empty()) return program::error(app, "--replay takes its touches from the record: no --touch", kBadInput);
        if (!flashFile.empty() || !stateOption.load.empty())
            return program::error(app, "--replay starts from the record's own state: no --flash or --load-state", kBadInput);
        try {
            record = sim::Record::load(replayPath);
        } catch (const sim::Error& e) {
            return program::error(app, "--replay " + std::string(e.what()), kBadInput);
        }
        if (!record->warning.empty()) std::cerr << "panel-sim: warning: --replay " << replayPath << ": " << record->warning << "\n";
        // Must come before the general choice of speed below, which would pace a replay without
        // --seconds to the wall clock.
        if (!realtime && !fast) fast = true;
    }

    const sim::Log log = program::log(app);
    // More than the --load-state data: if it is set, the boot is skipped. A replay sets it further
    // down for that purpose.
    std::optional<sim::Snapshot> loadedState;
    try {
        loadedState = readStateOption(stateOption);
    } catch (const sim::Error& e) {
        return program::error(app, e.what(), kBadInput);
    }

    sim::PanelOptions options;
    options.image = image;
    options.flashFile = flashFile;
    options.log = log;
    options.flashFileLater = true;  // written only once every option has been checked
    // The models are shared with the panel through options.peers. This second hold on them is for
    // the summaries printed after the run.
    std::map<unsigned, std::shared_ptr<sim::ModbusSlaveModel>> models;
    for (const auto& [port, device] : com) {
        if (device.empty()) continue;
        if (device == "sim:modbus" || device.rfind("sim:modbus,", 0) == 0) {
            std::string why;
            // 11 is the length of "sim:modbus,". "sim:modbus,seed=3" leaves "seed=3", while plain
            // "sim:modbus" has 10 characters and the min makes that an empty list; substr(11)
            // would throw std::out_of_range there.
            const auto slave = sim::ModbusSlaveModel::parse(device.substr(std::min<size_t>(device.size(), 11)), &why);
            if (!slave) {
                std::cerr << "panel-sim: --com" << port << " " << device << ": " << why << "\n";
                return kBadInput;
            }
            models[port] = std::make_shared<sim::ModbusSlaveModel>(*slave);
            options.peers[port] = models[port];
            continue;
        }
        // Comes after the known model, so any other "sim:" name is reported as such and not tried
        // as a device path.
        if (device.rfind("sim:", 0) == 0) {
            std::cerr << "panel-sim: --com" << port << " " << device << ": no such model (sim:modbus)\n";
            return kBadInput;
        }
        if (!checkDevice(port, device)) return kBadInput;
        options.serial[port] = device;
    }
    options.responseTimeoutNs = responseMs * sim::kNsPerMs;
    options.byteTimeoutNs = byteMs * sim::kNsPerMs;
    if (trace) options.trace = &std::cout;
    // With neither flag, --seconds decides: none given means real time, --seconds 10 means as fast
    // as the host can.
    if (!realtime && !fast) realtime = seconds == 0;
    if (fast) realtime = false;

    // Before the live view says where it is: whoever stops panel-sim from
    // then on gets the clean stop.
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    std::unique_ptr<live::LiveView> view;
    if (!serveAddress.empty()) {
        std::string why;
        const auto address = net::parseListenAddress(serveAddress, &why);
        if (!address) {
            std::cerr << "panel-sim: --serve " << serveAddress << ": " << why << "\n";
            return kBadInput;
        }
        const std::string& host = address->host;
        try {
            // The view's trace stream takes the place of standard output in the options below, so
            // with --trace the view is handed std::cout as well.
            view = std::make_unique<live::LiveView>(host, address->port, trace ? &std::cout : nullptr, log);
        } catch (const sim::Error& e) {
            std::cerr << "panel-sim: " << e.what() << "\n";
            return kBadInput;
        }
        // Has to be set before the panel is built, as the options are handed over in its
        // constructor.
        options.trace = &view->trace();
        if (!net::isLoopback(host))
            std::cerr << "panel-sim: warning: the live view listens on " << host
                      << ": anyone who reaches it can watch and touch the panel\n";
        std::cerr << "panel-sim: live view at " << view->url() << "\n";
        // Where a start on another image listens again, for the pages to find.
        if (address->port == 0) {
            // An IPv6 host contains colons itself and needs brackets to keep the port apart, as in
            // "[::1]:40001". The port is the one the server really got, so a restart does not pick
            // another free one.
            const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
            serveAddress = shown + ":" + std::to_string(view->server().port());
        }
    }

    std::unique_ptr<sim::Panel> panel;
    try {
        panel = std::make_unique<sim::Panel>(options);
    } catch (const std::exception& e) {
        std::cerr << "panel-sim: " << e.what() << "\n";
        return kBadInput;
    }
    // A fatal state's report names the source line of the instruction and of the calls.
    panel->machine().setSourceLines(coverage::sourceLines(panel->image()));

    // Declared out here because board.start() is given a pointer to it, and so it has to last as
    // long as the run.
    std::optional<sim::TouchScript> touchScript;
    if (!touchFile.empty()) {
        std::string text, why;
        if (!program::readInputFile(touchFile, kMostTouchScript, &text, &why)) {
            std::cerr << "panel-sim: --touch " << touchFile << ": " << why << "\n";
            return kBadInput;
        }
        std::istringstream in(text);
        try {
            touchScript = sim::parseTouchScript(in, touchFile);
        } catch (const sim::Error& e) {
            std::cerr << "panel-sim: --touch " << e.what() << "\n";
            return kBadInput;
        }
    }
    sim::BoardDevices board(*panel);
    // By now view exists exactly when --serve was given, so it stands for the option in this test
    // and the next.
    if (!watched.empty() && !view) {
        std::cerr << "panel-sim: --watch needs --serve\n";
        return kBadInput;
    }
    if (viewOnly && !view) {
        std::cerr << "panel-sim: --view-only needs --serve\n";
        return kBadInput;
    }
    if (view) {
        try {
            view->watch(*panel, watched);
        } catch (const sim::Error& e) {
            std::cerr << "panel-sim: --watch " << e.what() << "\n";
            return kBadInput;
        }
    }
    // Done before GDB can connect and before the clock is read as the start of the run, so both
    // see the loaded state.
    if (loadedState) {
        try {
            restoreStateOption(stateOption, *loadedState, *panel);
        } catch (const sim::Error& e) {
            return program::error(app, e.what(), kBadInput);
        }
    }
    if (record) {
        // The record's start, for what is set up on a booted panel (the
        // live view); the replay puts it back once that is done.
        if (record->imageHash != panel->imageHash())
            return program::error(app, "--replay " + replayPath + ": the record is of another image than " + image, kBadInput);
        // With a state set, the boot is skipped and the page is offered no other image. The pages
        // may only watch, because a touch of theirs would be an input the record does not have.
        loadedState = record->start;
        viewOnly = true;
    }
    // Locals are destroyed in reverse order: declared after the panel and before the stub, journal
    // and history, the control outlives those that refer to it and goes before the panel it refers
    // to.
    sim::RunControl control(*panel);
    control.setStopFlag(&g_stop);
    control.setRealtime(realtime);
    std::unique_ptr<gdb::MachineTarget> debug;
    try {
        debug = startGdb(gdbOption, control);
    } catch (const std::runtime_error& e) {
        return program::error(app, e.what(), kBadInput);
    }
    // The inputs from outside: for a record, a replay, or a debugger that goes back.
    std::unique_ptr<sim::Journal> journal;
    std::unique_ptr<sim::History> history;
    // The first argument pair ties the journal to this panel and control, and the function gives
    // it a way to touch the screen: through the board's touch device. Any of the three conditions
    // is enough, so a plain run carries no journal.
    if (record || !recordPath.empty() || debug)
        journal = std::make_unique<sim::Journal>(*panel, control, [&board](bool pressed, int32_t x, int32_t y) {
            if (pressed) board.touch.press(x, y);
            else board.touch.release();
        });
    // *journal is there to be used, since debug is one of the conditions under which it was made.
    if (debug) {
        // Before GDB asks what the stub can do: it may connect before the boot.
        history = std::make_unique<sim::History>(*panel, control, *journal);
        debug->setHistory(history.get());
    }
    if (record) {
        try {
            // Comes before the run's start time is read below, so --seconds with --replay counts
            // from the point where the record begins.
            panel->restore(record->start);
        } catch (const sim::Error& e) {
            return program::error(app, "--replay " + replayPath + ": " + e.what(), kBadInput);
        }
    }

    try {
        // This is the step that flashFileLater put off. The refusals above return before it, so a
        // mistyped option leaves the flash file alone.
        panel->flash().keepInFile();
    } catch (const std::runtime_error& e) {
        return program::error(app, e.what(), kBadInput);
    }

    // Once set it stays set. A failed write in the middle of a run does not stop it, but turns the
    // exit code into a failure at the end, even if later writes work.
    bool screenshotFailed = false;
    Screenshot shot(screenshotPath);
    // In real time every flush is written, changed or not, since update() is told to. Flat out,
    // soon() drops most of them, and the slice listener or the final write brings the file up to
    // date.
    panel->resident().setFlushHandler([&](const sim::Framebuffer& screen) {
        if (!control.realtime() && shot.soon()) return;
        if (!shot.update(screen, true)) screenshotFailed = true;
    });
    // Widgets repaint without a flush: the screenshot is kept up to date
    // between slices too, ten times a second of virtual time (and flat out
    // no more often than soon() lets it).
    struct ScreenshotKeeper : sim::RunControl::Listener {
        sim::Panel& panel;
        sim::RunControl& control;
        Screenshot& shot;
        bool& failed;
        // Virtual time before which no slice is looked at. It starts at 0, so the first slice
        // qualifies.
        uint64_t next = 0;
        ScreenshotKeeper(sim::Panel& p, sim::RunControl& c, Screenshot& s, bool& f)
            : panel(p), control(c), shot(s), failed(f)
        {
        }
        void stateChanged(const sim::RunState&) override {}
        void sliceEnded() override
        {
            // The virtual time is tested first because soon() books a quarter second when it says
            // false, and a slice that is too early must not use that up.
            if (panel.machine().now() < next) return;
            if (!control.realtime() && shot.soon()) return;
            // Moved on only once soon() has agreed; until then each following slice tries again. A
            // write at 1.234 s makes the next one due at 1.334 s.
            next = panel.machine().now() + 100 * sim::kNsPerMs;
            // Without `always`, so a screen that has not changed costs no PNG.
            if (!shot.update(panel.screen())) failed = true;
        }
    } keeper(*panel, control, shot, screenshotFailed);
    // The control now refers to a local object, which is why the listener is taken out again after
    // the run.
    control.addListener(keeper);
    std::unique_ptr<profile::Profile> profiler;
    if (!profilePath.empty()) profiler = std::make_unique<profile::Profile>(*panel);
    std::unique_ptr<coverage::Coverage> covered;
    std::unique_ptr<coverage::Fanout> both;
    if (!coveragePath.empty()) {
        try {
            // The last argument is true only without a profile. With one, two observers want the
            // same machine, and the Fanout below is set as the single observer that stands for
            // both.
            covered = std::make_unique<coverage::Coverage>(panel->machine(), panel->image(), !profiler);
        } catch (const coverage::Error& e) {
            return program::error(app, "--coverage " + std::string(e.what()), kBadInput);
        }
        if (profiler) {
            both = std::make_unique<coverage::Fanout>(
                std::vector<sim::Machine::Observer*>{profiler.get(), covered.get()});
            panel->machine().setObserver(both.get());
        }
    }

    const auto wallStart = std::chrono::steady_clock::now();
    int code = kOk;
    const uint64_t start = panel->machine().now();  // 0, or where the loaded state stands
    std::optional<sim::RunEnd> end;
    // An end from the boot itself, such as a fatal state or Ctrl-C, leaves nothing to serve: the
    // whole block below is skipped and the reports follow. Otherwise end stays empty until serve()
    // fills it.
    if (!loadedState) end = control.boot();
    if (!end) {
        try {
            board.start(touchScript ? &*touchScript : nullptr, "--touch " + touchFile);
        } catch (const sim::Error& e) {
            std::cerr << "panel-sim: " << e.what() << "\n";
            return kBadInput;
        }
        // An absolute time, not a length: a state loaded at 3 s with --seconds 2 ends at
        // 5,000,000,000 ns. 0 is kept apart as "no end".
        const uint64_t endNs = seconds == 0 ? 0 : start + static_cast<uint64_t>(seconds * 1e9);
        if (view) {
            live::LiveView::Run run;
            run.image = std::filesystem::path(image).filename().string();
            run.endNs = endNs;
            // options.serial has only the ports with a host device, so one with the built-in
            // Modbus model is not listed.
            for (const auto& [port, device] : options.serial) run.ports.push_back(port);
            run.viewOnly = viewOnly;
            // A loaded state is of this image alone: no other to start on.
            if (!loadedState) run.folder = std::filesystem::path(image).parent_path().string();
            // An image given as a bare name has an empty parent path, which would look like the
            // case above where no folder is offered.
            if (!loadedState && run.folder.empty()) run.folder = ".";
            view->describe(*panel, run);
            view->attach(control, board);
        }
        try {
            // Replay and recording start here, after the boot or restore and before resume(), so
            // that no input can slip in ahead of the journal.
            if (record) {
                // The move leaves the optional engaged around an emptied record, hence the reset.
                // From here on replayPath tells whether this is a replay.
                journal->replay(std::move(*record));
                record.reset();
            } else if (!recordPath.empty()) {
                std::string line = "panel-sim";
                // The arguments are joined with plain spaces and no quoting, so this is a note of
                // how the session was started, not a line to split again.
                for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
                journal->recordTo(recordPath, line);
            }
        } catch (const sim::Error& e) {
            std::cerr << "panel-sim: " << (recordPath.empty() ? "--replay " : "--record ") << e.what() << "\n";
            return kBadInput;
        }
        // Keeps the state the run starts from, before resume() lets it change.
        if (history) history->keepNow();
        // A journal end of 0 means none is set, as when it only records or only serves GDB.
        const uint64_t replayEnd = journal && journal->endNs() != 0 ? journal->endNs() : 0;
        control.resume();
        // A replay ends where its record does, or sooner with --seconds.
        end = control.serve(replayEnd != 0 && (endNs == 0 || replayEnd < endNs) ? replayEnd : endNs);
    }
    // A fatal state gets just two words here, as its full report is printed on its own below.
    const std::string ending = end->why == sim::RunState::Why::Fatal ? "fatal state" : sim::describe(*end, {});
    if (journal) {
        if (!replayPath.empty()) {
            // The position reached is printed only for a replay that kept to its record; one that
            // left it says where and fails the run.
            if (!journal->divergence().empty()) {
                std::cerr << "panel-sim: replay diverged from " << replayPath << ": " << journal->divergence() << "\n";
                code = kFatal;
            } else {
                std::fprintf(stderr, "panel-sim: replay of %s: %zu of %zu inputs, %llu checkpoints as recorded\n",
                             replayPath.c_str(), journal->position(), journal->size(),
                             static_cast<unsigned long long>(journal->checkpointsPassed()));
            }
        }
        journal->ended(ending);
        if (!recordPath.empty())
            std::fprintf(stderr, "panel-sim: recorded to %s: %llu bytes\n", recordPath.c_str(),
                         static_cast<unsigned long long>(journal->bytesWritten()));
    }
    if (end->why == sim::RunState::Why::Fatal) {
        std::cerr << "panel-sim: fatal: " << end->report << "\n";
        code = kFatal;
        // GDB examines the panel in its fatal state until it lets go (or Ctrl-C).
        if (debug) control.serveEnded([&] { return !debug->examining(); });
    }
    // The page and the screenshot listener are taken off the control first, so neither takes part
    // in the saving and reporting that follow.
    if (view) view->detach();
    control.removeListener(keeper);
    // A failure here turns kOk into kFatal and leaves any earlier failure as it is. The same
    // pattern serves the screenshot, profile and coverage below, so each is still tried.
    if (!saveStateOption(stateOption, *panel)) code = code == kOk ? kFatal : code;
    if (debug) debug->exited(code);
    // Counted from before the boot, and so includes the boot and any time GDB spent examining a
    // fatal state.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // The update stands first in the condition so that it runs even if an earlier write failed. It
    // is the one that catches up on changes soon() held back.
    if (!shot.update(panel->screen(), true) || screenshotFailed) code = code == kOk ? kFatal : code;

    sim::Machine& m = panel->machine();
    // The virtual time is the machine's clock, not the length of this run: after a state loaded at
    // 3 s and two more seconds it prints 5.000 s.
    std::fprintf(stderr,
                 "panel-sim: %s after %.3f s of virtual time (%.3f s wall, %s): %llu instructions, %llu ticks, "
                 "display flushes %llu, LED %s%s%s\n",
                 ending.c_str(), static_cast<double>(m.now()) / 1e9, wall, realtime ? "real time" : "fast",
                 static_cast<unsigned long long>(m.instructions()), static_cast<unsigned long long>(m.ticks()),
                 static_cast<unsigned long long>(panel->resident().count("Flush")),
                 panel->resident().ledState() != 0 ? "on" : "off", screenshotPath.empty() ? "" : ", screenshot ",
                 screenshotPath.c_str());
    std::fprintf(stderr, "panel-sim: %s\n", board.summary().c_str());
    for (const auto& [port, slave] : models)
        std::fprintf(stderr, "panel-sim: COM%u sim:modbus: %s\n", port, slave->summary().c_str());
    if (profiler) {
        // Closes the profile before either output is written, as the table and the folded stacks
        // are two views of the same counts.
        profiler->finish();
        std::ofstream table(profilePath);
        profiler->writeTable(table);
        std::ofstream folded(profilePath + ".folded");
        profiler->writeFolded(folded);
        if (!table || !folded) {
            std::cerr << "panel-sim: --profile " << profilePath << ": cannot write the profile\n";
            code = code == kOk ? kFatal : code;
        }
        std::string why;
        // 0 means the worst case could not be worked out from the image, and why then holds the
        // reason shown in its place. The high-water mark beside it is what this run really used.
        const uint32_t worst = profile::staticWorstStack(image, &why);
        std::fprintf(stderr, "panel-sim: stack high-water mark %u bytes of the main stack; static worst case %s\n",
                     panel->stackHighWater(),
                     worst != 0 ? (std::to_string(worst) + " bytes (stack-report)").c_str()
                                : ("unknown (" + why + ")").c_str());
    }
    if (covered) {
        try {
            // The second argument is the image's name without folder and extension:
            // "build/panel_app.elf" gives "panel_app".
            covered->write(coveragePath, std::filesystem::path(image).stem().string());
        } catch (const coverage::Error& e) {
            std::cerr << "panel-sim: --coverage " << e.what() << "\n";
            code = code == kOk ? kFatal : code;
        }
    }
    // both was declared after the panel and is destroyed before it, so the machine is turned back
    // to the profiler and does not keep a pointer to the Fanout.
    if (both) panel->machine().setObserver(profiler.get());
    // Only a run that went well is followed by another image. After a failure the exit code has to
    // reach whoever started the program, and a restart would lose it.
    if (view && !view->nextImage().empty() && code == kOk) {
        // A page asked for another image of the folder: panel-sim starts
        // again on it with the same options, where the pages find it.
        const std::string next = view->nextImage();
        std::vector<std::string> args = againOn(argc, argv, next, serveAddress);
        // A successful execv runs no destructors, so the stub and the view are closed by hand.
        // Their ports must be free again, since the new process listens on the same addresses.
        debug.reset();
        view.reset();
        std::cerr << "panel-sim: starting again on " << next << "\n";
        // Trace text still in the buffer would vanish when execv replaces the process image.
        std::cout.flush();
        std::vector<char*> pointers;
        // The pointers lead into the strings of args, which must not be changed or go away before
        // the execv.
        for (std::string& a : args) pointers.push_back(a.data());
        // execv finds the end of the argument list by this null.
        pointers.push_back(nullptr);
        // This link names the running program itself, whatever argv[0] says and whatever the
        // current folder is. execv comes back only if it failed, so the lines after it need no
        // test.
        execv("/proc/self/exe", pointers.data());
        std::cerr << "panel-sim: cannot start again on " << next << ": " << std::strerror(errno) << "\n";
        return kFatal;
    }
    return code;
}
