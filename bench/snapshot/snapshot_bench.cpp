// Cost of snapshots of the monitor image, booted and run for ten seconds
// with its board devices, as panel-sim has them; Google Benchmark times the
// host:
//   - snapshot: Panel::snapshot() of the panel at rest;
//   - restore: Panel::restore() after 100 ms of panel time ran on (the
//     100 ms untimed), so that the screen and the memory differ;
//   - save and load: the state file written (aside, synced, renamed) and
//     read back with its checksums;
//   - the size again after an hour of panel time: the resident firmware's
//     record of service calls (up to 100 000) is part of the state.
// A summary at the end sets the figures against their targets.
// Usage: snapshot_bench [--benchmark_filter=...] (build with host-release)

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "board_devices.h"
#include "panel.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, double> g_microseconds;  // mean wall time per operation, by benchmark
size_t g_snapshotBytes = 0;
size_t g_hourBytes = 0;  // after an hour: the resident firmware's recorded calls grow with the run

struct Monitor {
    std::ostringstream log;
    std::unique_ptr<sim::Panel> panel;
    std::unique_ptr<sim::BoardDevices> board;
    explicit Monitor(uint64_t seconds = 10)
    {
        sim::PanelOptions options;
        options.image = PANEL_APP_ELF;
        options.log = sim::logTo(log);
        panel = std::make_unique<sim::Panel>(options);
        board = std::make_unique<sim::BoardDevices>(*panel);
        panel->boot();
        panel->runFor(seconds * sim::kNsPerSecond);
    }
};

// Times `work` per iteration by hand, so that what `before` does is left out.
template <typename Before, typename Work>
void timed(benchmark::State& state, const char* key, Before before, Work work)
{
    double seconds = 0;
    uint64_t count = 0;
    for (auto _ : state) {
        before();
        const auto start = Clock::now();
        work();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s);
        seconds += s;
        ++count;
    }
    if (count > 0) g_microseconds[key] = seconds / double(count) * 1e6;
}

void BM_Snapshot(benchmark::State& state)
{
    Monitor monitor;
    sim::Snapshot s;
    timed(state, "snapshot", [] {}, [&] { s = monitor.panel->snapshot(); });
    g_snapshotBytes = s.size();
    state.counters["bytes"] = static_cast<double>(s.size());
}

void BM_SizeAfterAnHour(benchmark::State& state)
{
    for (auto _ : state) {
        Monitor monitor(3600);
        g_hourBytes = monitor.panel->snapshot().size();
        state.counters["bytes"] = static_cast<double>(g_hourBytes);
    }
}

void BM_Restore(benchmark::State& state)
{
    Monitor monitor;
    const sim::Snapshot s = monitor.panel->snapshot();
    timed(state, "restore", [&] { monitor.panel->runFor(100 * sim::kNsPerMs); }, [&] { monitor.panel->restore(s); });
}

// A folder of the benchmark's own under the system temp folder.
struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "snapshot-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

void BM_SaveAndLoad(benchmark::State& state)
{
    Monitor monitor;
    Folder folder;
    if (folder.path.empty()) {
        state.SkipWithError("cannot make a temp folder");
        return;
    }
    const sim::Snapshot s = monitor.panel->snapshot();
    const std::string file = (folder.path / "monitor.state").string();
    timed(state, "save and load", [] {}, [&] {
        s.save(file);
        benchmark::DoNotOptimize(sim::Snapshot::load(file));
    });
}

}  // namespace

BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Restore)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_SaveAndLoad)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_SizeAfterAnHour)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: snapshot_bench [--benchmark_filter=REGEX] [other --benchmark_* flags]\n"
                        "Times snapshots of the monitor image (booted, ten seconds run, with its board devices):\n"
                        "a snapshot, a restore, and the state file saved and loaded; prints a summary of the\n"
                        "figures against their targets. The flags are Google Benchmark's own.\n\n"
                        "Exit status: 0 on success, 2 on usage errors.\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("snapshot_bench 1\n");
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "snapshot_bench: unknown argument '%s' (see --help)\n", argv[1]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto us = [](const char* key) { return g_microseconds.count(key) ? g_microseconds.at(key) : -1.0; };
    std::printf("\nSummary (the monitor image, booted and run for ten seconds; targets in brackets)\n");
    if (us("snapshot") >= 0) std::printf("  snapshot:      %8.1f us of wall time  [<= 1000]\n", us("snapshot"));
    if (us("restore") >= 0) std::printf("  restore:       %8.1f us of wall time  [<= 1000]\n", us("restore"));
    if (g_snapshotBytes > 0)
        std::printf("  size:          %8.1f KiB  [<= 512]\n", static_cast<double>(g_snapshotBytes) / 1024.0);
    if (g_hourBytes > 0)
        std::printf("  size after an hour of panel time: %.1f KiB (the recorded service calls grow with the run)\n",
                    static_cast<double>(g_hourBytes) / 1024.0);
    if (us("save and load") >= 0)
        std::printf("  save and load: %8.1f us of wall time for the state file, written and read back\n",
                    us("save and load"));
    return 0;
}
