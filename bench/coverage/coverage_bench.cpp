// What coverage costs: the wall time of the same work on the real image in
// the emulated panel with and without coverage recording (the best of a few
// runs of each, taken in turns), and the time to write the image's
// tracefile. The target, at most 30 % more, is for the panel's runs:
//   - boot and a minute of the monitor (the message loop, ticks, idling);
//   - the monitor frame repainted 50 times (graphics code, its IT blocks);
// and beside them the worst case, what coverage adds to each block on its
// own: CRC16 over 64 KiB of the image, a loop of one 7-instruction block.
// Usage: coverage_bench (build with host-release)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coverage.h"
#include "panel.h"

namespace {

constexpr double kTargetCost = 0.30;
constexpr int kRounds = 9;

sim::PanelOptions quiet(std::ostream& log)
{
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.log = sim::logTo(log);
    return options;
}

struct Workload {
    const char* name;
    bool run;                               // a run of the panel, which the target is for
    bool bootFirst;                         // the work starts from a booted panel
    std::function<void(sim::Panel&)> work;
};

// Seconds of wall time of `work` on a fresh panel, with or without coverage.
double timeOnce(const Workload& w, bool covered, uint64_t* instructions)
{
    std::ostringstream log;
    sim::Panel panel(quiet(log));
    if (w.bootFirst) panel.boot();
    std::unique_ptr<coverage::Coverage> recording;
    if (covered) recording = std::make_unique<coverage::Coverage>(panel.machine(), panel.image());
    const uint64_t before = panel.machine().instructions();
    const auto start = std::chrono::steady_clock::now();
    w.work(panel);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *instructions = panel.machine().instructions() - before;
    return seconds;
}

}  // namespace

int main()
{
    const std::vector<Workload> workloads = {
        {"boot and a minute of the monitor", true, false,
         [](sim::Panel& p) {
             p.boot();
             p.runFor(60 * sim::kNsPerSecond);
         }},
        {"worst case: CRC16 over 64 KiB, 4 times", false, true,
         [](sim::Panel& p) {
             const uint32_t crc = p.symbol("CRC16");
             for (int i = 0; i < 4; ++i) p.machine().call(crc, {sim::kCodeBase, 0xFFFF});
         }},
        {"the monitor frame repainted 50 times", true, true,
         [](sim::Panel& p) {
             const uint32_t root = p.symbol("g_sRoot");
             const uint32_t add = p.read32("WidgetMessageQueueAdd");
             for (int i = 0; i < 50; ++i) {
                 p.machine().call(add, {root, 1 /* MSG_PAINT */, 0, 0, 0, 0});
                 p.drainQueue();
             }
         }},
    };
    std::printf("Coverage cost: wall time of the same work without and with coverage (best of %d)\n", kRounds);
    std::printf("  %-38s %14s %10s %10s %8s\n", "work", "instructions", "without", "with", "cost");
    bool met = true;
    for (const Workload& w : workloads) {
        double plain = 1e9, covered = 1e9;
        uint64_t instructions = 0, coveredInstructions = 0;
        for (int round = 0; round < kRounds; ++round) {
            plain = std::min(plain, timeOnce(w, false, &instructions));
            covered = std::min(covered, timeOnce(w, true, &coveredInstructions));
        }
        const double cost = covered / plain - 1;
        if (w.run) met = met && cost <= kTargetCost;
        std::printf("  %-38s %14llu %8.1f ms %8.1f ms %+7.1f %%%s\n", w.name,
                    static_cast<unsigned long long>(instructions), plain * 1e3, covered * 1e3, cost * 100,
                    coveredInstructions == instructions ? "" : "  (instruction counts differ!)");
    }

    // The tracefile of a booted minute: every line of the image.
    std::ostringstream log;
    sim::Panel panel(quiet(log));
    coverage::Coverage recording(panel.machine(), panel.image());
    panel.boot();
    panel.runFor(60 * sim::kNsPerSecond);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("coverage_bench-" + std::to_string(getpid()) + ".info")).string();
    const auto start = std::chrono::steady_clock::now();
    recording.write(path, "bench");
    const double writing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto bytes = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    std::printf("  the image's tracefile: %.1f ms to write, %llu bytes\n", writing * 1e3,
                static_cast<unsigned long long>(bytes));
    std::printf("Target: at most %.0f %% more wall time for a run with coverage: %s\n", kTargetCost * 100,
                met ? "met" : "NOT met");
    return 0;
}
