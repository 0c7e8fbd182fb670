// soak: runs the monitor image in panel-sim --fast for hours of panel time
// against a Modbus slave faulting a share of its replies at random (every
// kind it has): panel-sim's built-in slave model in virtual time (the
// default: deterministic for a seed, not paced by the wall clock) or
// modbus-slave on a pseudo-terminal. Then it checks that the panel sent every request it should
// have, that its final screen shows the values of the last good reply (the
// screen of a fresh panel that read only those values), and how much memory
// panel-sim took at its peak.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "modbus_slave_model.h"
#include "panel.h"
#include "png_file.h"
#include "program.h"
#include "soak_trace.h"

extern char** environ;

namespace {

// Wall-clock serial timeouts of the soak: a faulted reply costs this much
// real time instead of libmodbus's 500 ms; the slow reply comes well after.
constexpr unsigned kTimeoutMs = 50;
constexpr unsigned kSlowMs = 150;
// The display settles within this long after the last request.
constexpr double kSettleSeconds = 0.5;
constexpr double kMostHours = 277777;  // under 1e9 s with the settling time

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output when piped
};

// Starts `argv` with standard output on a pipe (or into `outFile`) and
// standard error into `errFile`.
Child spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (outFile.empty()) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    const int failed = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (failed != 0) {
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return {};
    }
    child.out = pipeFds[0];
    return child;
}

std::string firstLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3u;
    return h;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A modbus-slave on a new pseudo-terminal; its path, or "" when it printed none.
std::string startSlave(Child& slave, const std::vector<std::string>& options, const std::string& log)
{
    std::vector<std::string> argv{MODBUS_SLAVE};
    argv.insert(argv.end(), options.begin(), options.end());
    slave = spawn(argv, "", log);
    return slave.pid < 0 ? "" : firstLine(slave.out);
}

int stop(Child& child)
{
    if (child.pid < 0) return -1;
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (child.out >= 0) close(child.out);
    child = {};
    return status;
}

// The screen in a state file that panel-sim wrote with the model on COM1.
capture::RgbImage screenOfState(const std::string& image, const std::string& path)
{
    const sim::Snapshot state = sim::Snapshot::load(path);
    std::ostringstream log;
    sim::PanelOptions options;
    options.image = image;
    options.peers[1] = std::make_shared<sim::ModbusSlaveModel>(sim::ModbusSlaveModel::Options{});
    options.log = sim::logTo(log);
    sim::Panel panel(options);
    sim::BoardDevices board(panel);
    panel.restore(state);
    return capture::imageOf(panel.screen());
}

// The screen of a fresh panel whose first read got `values`.
std::optional<capture::RgbImage> referenceScreen(const std::string& image, const soak::Values& values,
                                                 bool model, const std::string& folder, std::string& error)
{
    if (model) {
        sim::ModbusSlaveModel::Options slave;
        slave.values.push_back(values);
        std::ostringstream log;
        sim::PanelOptions options;
        options.image = image;
        options.peers[1] = std::make_shared<sim::ModbusSlaveModel>(slave);
        options.log = sim::logTo(log);
        sim::Panel panel(options);
        panel.boot();
        panel.runFor(static_cast<uint64_t>((0.99 + kSettleSeconds) * sim::kNsPerSecond));
        return capture::imageOf(panel.screen());
    }
    Child slave;
    const std::string path =
        startSlave(slave, {"--values", soak::valuesText(values)}, folder + "/reference-slave.log");
    if (path.empty()) {
        error = "the reference modbus-slave printed no line";
        stop(slave);
        return std::nullopt;
    }
    std::ostringstream log;
    sim::PanelOptions options;
    options.image = image;
    options.serial[1] = path;
    options.log = sim::logTo(log);
    sim::Panel panel(options);
    panel.boot();
    panel.runFor(static_cast<uint64_t>((0.99 + kSettleSeconds) * sim::kNsPerSecond));
    stop(slave);
    return capture::imageOf(panel.screen());
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs the monitor image in panel-sim --fast for HOURS of panel time against a Modbus slave "
                 "(panel-sim's built-in model in virtual time, or modbus-slave on a pseudo-terminal), which "
                 "faults a share of its replies at random with every kind of fault it has (no reply, bad CRC, "
                 "wrong slave, exception, slow, short and long replies), and prints the requests sent against "
                 "those expected, the faults injected, whether the final screen shows the values of the last "
                 "good reply, and panel-sim's peak memory. The run's files stay in a temp folder when a check "
                 "fails.",
                 "soak"};
    program::prepare(app, "a check fails (requests missing, a wrong final screen, panel-sim failing or taking "
                          "more memory than allowed)");
    double hours = 0;
    std::string image;
    double rate = 0.1;
    uint64_t seed = 1;
    unsigned maxMemoryMiB = 256;
    std::string slaveKind = "model";
    // panel-sim runs at most a billion seconds, the settling time included.
    app.add_option("HOURS", hours, "hours of panel time, a decimal number (0.05, 24); whole seconds are run")
        ->required()
        ->check(program::positive(kMostHours));
    app.add_option("--image", image, "the monitor image")->required()->check(CLI::ExistingFile);
    app.add_option("--fault-rate", rate, "share of the replies faulted")->check(program::between(0, 1))->capture_default_str();
    app.add_option("--seed", seed, "seed of the faults")->capture_default_str();
    app.add_option("--slave", slaveKind,
                   "model: panel-sim's built-in slave model in virtual time (deterministic for a seed, not paced by "
                   "the wall clock); pty: modbus-slave on a pseudo-terminal (a second of wall time per faulted reply)")
        ->check(CLI::IsMember({"model", "pty"}))
        ->capture_default_str();
    app.add_option("--max-memory", maxMemoryMiB, "panel-sim's peak resident memory allowed, in MiB")
        ->capture_default_str();
    if (const auto exit = program::parse(app, argc, argv)) return *exit;

    const double seconds = std::round(hours * 3600);
    if (seconds < 1) return program::error(app, "HOURS: less than a second of panel time", program::kBadInput);
    // An image that panel-sim would refuse is bad input here too, not a
    // failed soak.
    try {
        sim::Panel probe(image);
    } catch (const sim::Error& e) {
        return program::error(app, std::string("--image: ") + e.what(), program::kBadInput);
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/panel-soak.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return program::error(app, std::string("cannot make a temp folder: ") + std::strerror(errno), program::kFailed);
    const std::string folder = buffer.data();

    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%g", rate);
    const bool model = slaveKind == "model";
    Child slave;
    std::string line;
    if (model) {
        line = std::string("sim:modbus,fault-rate=") + rateText + ",seed=" + std::to_string(seed) +
               ",slow-ms=" + std::to_string(kSlowMs);
    } else {
        line = startSlave(
            slave, {"--fault-rate", rateText, "--seed", std::to_string(seed), "--slow-ms", std::to_string(kSlowMs)},
            folder + "/slave.log");
        if (line.empty()) {
            stop(slave);
            return program::error(app, "modbus-slave printed no line; its log: " + folder + "/slave.log",
                                  program::kFailed);
        }
    }

    char runText[32];
    std::snprintf(runText, sizeof runText, "%.1f", seconds + kSettleSeconds);
    const std::string screenshot = folder + "/final.png";
    const std::string state = folder + "/final.state";
    std::vector<std::string> simArgs{PANEL_SIM, "--image", image, "--com1", line, "--seconds", runText, "--fast",
                                     "--trace", "--response-timeout", std::to_string(kTimeoutMs), "--byte-timeout",
                                     std::to_string(kTimeoutMs)};
    // A screenshot file is written at every change of the screen, which
    // the clock makes each second: against the model that would be most of
    // the run's time, so the final screen comes from the state at the end.
    if (model) {
        simArgs.insert(simArgs.end(), {"--save-state", state});
    } else {
        simArgs.insert(simArgs.end(), {"--screenshot", screenshot});
    }
    const auto wallStart = std::chrono::steady_clock::now();
    Child sim = spawn(simArgs, folder + "/trace.txt", folder + "/panel-sim.log");
    int simStatus = 0;
    rusage usage{};
    if (sim.pid < 0 || wait4(sim.pid, &simStatus, 0, &usage) < 0) simStatus = -1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    stop(slave);

    bool ok = true;
    std::cout << "soak: " << static_cast<uint64_t>(seconds) << " s of panel time, fault rate " << rateText
              << ", seed " << seed << ", " << (model ? "built-in slave model" : "modbus-slave on a pty") << ", "
              << static_cast<uint64_t>(std::ceil(wall)) << " s wall\n";
    if (!(WIFEXITED(simStatus) && WEXITSTATUS(simStatus) == 0)) {
        std::cout << "panel-sim: failed (status " << simStatus << "); its log: " << folder << "/panel-sim.log\n";
        ok = false;
    }

    std::ifstream traceFile(folder + "/trace.txt");
    const soak::TraceSummary trace = soak::readTrace(traceFile);
    const uint64_t expected = soak::expectedRequests(seconds + kSettleSeconds);
    std::cout << "requests sent: " << trace.requests << " of " << expected << " expected ("
              << trace.good << " good replies, " << trace.refused << " refused)\n";
    if (trace.requests != expected) ok = false;
    // The same for the same seed with the model: the whole run, frame by frame.
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(readFile(folder + "/trace.txt"))));
    std::cout << "serial trace digest: " << digest << "\n";

    const auto slaveSummary = model ? soak::readSlaveSummary(readFile(folder + "/panel-sim.log"), "sim:modbus: ")
                                    : soak::readSlaveSummary(readFile(folder + "/slave.log"));
    if (slaveSummary) {
        std::cout << "faults injected: " << slaveSummary->faults << " of " << slaveSummary->requests
                  << " requests served (" << slaveSummary->kinds << ")\n";
        if (rate > 0 && trace.requests >= 100 && slaveSummary->faults == 0) ok = false;
    } else {
        std::cout << "faults injected: unknown, the slave gave no summary (" << folder
                  << (model ? "/panel-sim.log" : "/slave.log") << ")\n";
        ok = false;
    }

    if (!trace.lastGood) {
        std::cout << "final screen: no good reply at all\n";
        ok = false;
    } else {
        std::string error;
        std::optional<capture::RgbImage> actual;
        if (model) {
            try {
                actual = screenOfState(image, state);
                capture::writePng(screenshot, *actual);
            } catch (const std::exception& e) {
                error = e.what();
            }
        } else {
            actual = capture::readPng(screenshot, &error);
        }
        std::optional<capture::RgbImage> reference;
        try {
            reference = referenceScreen(image, *trace.lastGood, model, folder, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!actual || !reference) {
            std::cout << "final screen: cannot compare: " << error << "\n";
            ok = false;
        } else if (actual->rgb != reference->rgb || actual->width != reference->width) {
            capture::writePng(folder + "/expected.png", *reference);
            std::cout << "final screen: does not show the last good values " << soak::valuesText(*trace.lastGood)
                      << " (" << screenshot << " against " << folder << "/expected.png)\n";
            ok = false;
        } else {
            std::cout << "final screen: shows the last good values " << soak::valuesText(*trace.lastGood) << "\n";
        }
    }

    const long peakKiB = usage.ru_maxrss;
    std::cout << "panel-sim peak memory: " << (peakKiB + 512) / 1024 << " MiB\n";
    if (peakKiB > static_cast<long>(maxMemoryMiB) * 1024) ok = false;

    if (!ok) {
        std::cout << "soak: FAILED; the run's files are in " << folder << "\n";
        return program::kFailed;
    }
    for (const char* file :
         {"final.png", "final.state", "trace.txt", "panel-sim.log", "slave.log", "reference-slave.log"})
        unlink((folder + "/" + file).c_str());
    rmdir(folder.c_str());
    std::cout << "soak: ok\n";
    return program::kOk;
}
