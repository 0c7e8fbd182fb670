// Speed of the emulated panel on the real image, in fast mode, beside a bare
// Unicorn engine (no hooks at all) running the same code; Google Benchmark
// times the host, the counters give emulated instructions:
//   - loads: CRC16 over 64 KiB of the image (the table look-up per byte);
//   - stores: 16-bit pixels, 4 KiB of them, into free data memory by a
//     store loop placed beyond the image (it links no memcpy of its own);
//   - CRC16 bitwise: the same CRC shifted out bit by bit (a conditional
//     instruction of an IT block per bit), placed beyond the image too;
//   - paint: the monitor frame repainted (image code with its calls into
//     the display driver, served inside the engine);
//   - one hour of panel time with no peer and with modbus-slave on COM1
//     (boot, the message loop, a read every second, the labels repainted),
//     and the hour with no peer again with the host making every step of
//     the message loop (Machine::setIdleInEngine(false)), for comparison;
//   - the same minute of panel time counted per block and per instruction:
//     the instruction count at every exception entry, which must agree.
// Each figure is the best of several runs, so that a busy machine does not
// decide it; a summary at the end sets them against their targets and says
// which miss. QEMU is no part of it: its reference figures are in the README.
// Usage: emulator_bench [--benchmark_filter=...] (build with host-release)

#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel.h"
#include "slave_process.h"

namespace {

std::map<std::string, double> g_rates;  // million instructions per second, by benchmark: the best run
double g_hourSeconds = 0;                // with modbus-slave: the best run
double g_quietHourSeconds = 0;           // with no peer: the best run
double g_quietHourHostSeconds = 0;       // the same, the host making every step of the message loop
bool g_countsAgree = false;
uint64_t g_interruptsCompared = 0;

sim::PanelOptions quiet(std::ostream& log)
{
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.log = sim::logTo(log);
    return options;
}

// A panel just booted, one for each benchmark, so that none inherits the
// messages that the virtual time of another queued.
struct Booted {
    // Free code memory beyond the image, below the bare engine's return address.
    static constexpr uint32_t kStoreLoop = sim::kCodeBase + sim::kCodeSize - 0x100;
    static constexpr uint32_t kBitwiseCrc = sim::kCodeBase + sim::kCodeSize - 0xC0;
    std::ostringstream log;
    sim::Panel panel{quiet(log)};
    uint32_t scratch = 0;
    Booted()
    {
        panel.boot();
        scratch = (panel.symbol("_ebss") + 0x100) & ~0xFFu;  // above every variable of the image
        // loop: strh.w r1, [r0], #2; subs r2, #1; bne loop; bx lr
        const uint16_t storeLoop[] = {0xF820, 0x1B02, 0x3A01, 0xD1FB, 0x4770};
        panel.machine().write(kStoreLoop, storeLoop, sizeof storeLoop);
        // CRC16 of r1 bytes at r0, bit by bit (Modbus: from 0xFFFF, polynomial 0xA001):
        //     push {r4, lr}; movw r2, #0xFFFF; movw r3, #0xA001
        // 1:  ldrb.w r4, [r0], #1; eors r2, r4; movs r4, #8
        // 2:  lsrs r2, r2, #1; it cs; eorcs r2, r3; subs r4, #1; bne 2b
        //     subs r1, #1; bne 1b; mov r0, r2; pop {r4, pc}
        const uint16_t bitwiseCrc[] = {0xB510, 0xF64F, 0x72FF, 0xF24A, 0x0301, 0xF810, 0x4B01, 0x4062, 0x2408,
                                       0x0852, 0xBF28, 0x405A, 0x3C01, 0xD1FA, 0x3901, 0xD1F4, 0x4610, 0xBD10};
        panel.machine().write(kBitwiseCrc, bitwiseCrc, sizeof bitwiseCrc);
    }
};
std::unique_ptr<Booted> g_booted;
Booted& booted() { return *g_booted; }
struct FreshPanel {
    FreshPanel() { g_booted = std::make_unique<Booted>(); }
    ~FreshPanel() { g_booted.reset(); }
};

void report(benchmark::State& state, uint64_t instructions)
{
    state.counters["instructions"] = benchmark::Counter(static_cast<double>(instructions));
    state.counters["insn/s"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

// Runs `work` (which returns the instructions it ran) as Google Benchmark
// asks, and keeps the rate for the summary.
template <typename Work>
void timed(benchmark::State& state, const char* key, Work work)
{
    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        total += work();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total);
    if (seconds > 0) g_rates[key] = std::max(g_rates[key], static_cast<double>(total) / seconds / 1e6);
}

// A bare engine with the image's memory as the booted panel has it.
struct BareEngine {
    uc_engine* uc = nullptr;
    explicit BareEngine(sim::Panel& panel)
    {
        uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
        const std::pair<uint32_t, uint32_t> regions[] = {
            {sim::kCodeBase, sim::kCodeSize},
            {sim::kDataBase, sim::kDataSize},
            {sim::kMainStackTop - sim::kMainStackSize, sim::kMainStackSize},
        };
        std::vector<uint8_t> bytes;
        for (const auto& [base, size] : regions) {
            uc_mem_map(uc, base, size, UC_PROT_ALL);
            bytes.resize(size);
            panel.machine().read(base, bytes.data(), size);
            uc_mem_write(uc, base, bytes.data(), size);
        }
    }
    ~BareEngine() { uc_close(uc); }
    // Runs the function at `address` to its return; r0 then.
    uint32_t call(uint32_t address, std::initializer_list<uint32_t> args)
    {
        const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
        size_t i = 0;
        for (uint32_t a : args) uc_reg_write(uc, regs[i++], &a);
        const uint32_t lr = (sim::kCodeBase + sim::kCodeSize - 0x10) | 1;
        const uint32_t sp = sim::kMainStackTop;
        uc_reg_write(uc, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc, UC_ARM_REG_SP, &sp);
        uc_emu_start(uc, address | 1, lr & ~1u, 0, 0);
        uint32_t r0 = 0;
        uc_reg_read(uc, UC_ARM_REG_R0, &r0);
        return r0;
    }
};

uint64_t emulatorCall(uint32_t function, std::initializer_list<uint32_t> args)
{
    sim::Machine& m = booted().panel.machine();
    const uint64_t before = m.instructions();
    m.call(function, args);
    return m.instructions() - before;
}

void BM_Loads_Emulator(benchmark::State& state)
{
    FreshPanel fresh;
    const uint32_t crc = booted().panel.symbol("CRC16");
    timed(state, "loads emulator", [&] { return emulatorCall(crc, {sim::kCodeBase, 0xFFFF}); });
}

void BM_Loads_BareEngine(benchmark::State& state)
{
    FreshPanel fresh;
    const uint32_t crc = booted().panel.symbol("CRC16");
    const uint64_t perCall = emulatorCall(crc, {sim::kCodeBase, 0xFFFF});
    BareEngine bare(booted().panel);
    timed(state, "loads bare", [&] {
        bare.call(crc, {sim::kCodeBase, 0xFFFF});
        return perCall;
    });
}

void BM_Stores_Emulator(benchmark::State& state)
{
    FreshPanel fresh;
    timed(state, "stores emulator",
          [&] { return emulatorCall(Booted::kStoreLoop, {booted().scratch, 0xA5A5, 2048}); });
}

void BM_Stores_BareEngine(benchmark::State& state)
{
    FreshPanel fresh;
    const uint64_t perCall = emulatorCall(Booted::kStoreLoop, {booted().scratch, 0xA5A5, 2048});
    BareEngine bare(booted().panel);
    timed(state, "stores bare", [&] {
        bare.call(Booted::kStoreLoop, {booted().scratch, 0xA5A5, 2048});
        return perCall;
    });
}

// Both CRCs over the same bytes must agree, or the figures time the wrong code.
constexpr uint32_t kCrcBytes = 4096;
bool g_bitwiseCrcAgrees = true;

void BM_BitwiseCrc_Emulator(benchmark::State& state)
{
    FreshPanel fresh;
    sim::Panel& panel = booted().panel;
    const uint32_t table = panel.machine().call(panel.symbol("CRC16"), {sim::kCodeBase, kCrcBytes});
    const uint32_t bitwise = panel.machine().call(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes});
    g_bitwiseCrcAgrees = g_bitwiseCrcAgrees && (table & 0xFFFF) == (bitwise & 0xFFFF);
    timed(state, "crc emulator", [&] { return emulatorCall(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes}); });
}

void BM_BitwiseCrc_BareEngine(benchmark::State& state)
{
    FreshPanel fresh;
    const uint64_t perCall = emulatorCall(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes});
    BareEngine bare(booted().panel);
    const uint32_t mine = booted().panel.machine().call(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes});
    g_bitwiseCrcAgrees = g_bitwiseCrcAgrees && bare.call(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes}) == mine;
    timed(state, "crc bare", [&] {
        bare.call(Booted::kBitwiseCrc, {sim::kCodeBase, kCrcBytes});
        return perCall;
    });
}

void BM_Paint_Emulator(benchmark::State& state)
{
    FreshPanel fresh;
    sim::Panel& panel = booted().panel;
    const uint32_t root = panel.symbol("g_sRoot");
    const uint32_t add = panel.read32("WidgetMessageQueueAdd");
    timed(state, "paint emulator", [&] {
        sim::Machine& m = panel.machine();
        const uint64_t before = m.instructions();
        m.call(add, {root, 1 /* MSG_PAINT */, 0, 0, 0, 0});
        panel.drainQueue();
        return m.instructions() - before;
    });
}

void BM_HourWithModbusSlave(benchmark::State& state)
{
    for (auto _ : state) {
        test::SlaveProcess slave({});
        if (slave.path().empty()) {
            state.SkipWithError("modbus-slave printed no line");
            return;
        }
        std::ostringstream log;
        sim::PanelOptions options = quiet(log);
        options.serial[1] = slave.path();
        sim::Panel panel(options);
        const auto start = std::chrono::steady_clock::now();
        panel.boot();
        panel.runFor(3600 * sim::kNsPerSecond);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        g_hourSeconds = g_hourSeconds == 0 ? wall : std::min(g_hourSeconds, wall);
        state.counters["instructions"] = static_cast<double>(panel.machine().instructions());
        state.counters["exchanges"] = static_cast<double>(panel.resident().count("uart_BinSendCmd"));
        state.counters["wall_s"] = wall;
        slave.stop(SIGTERM);
    }
}

// Argument 1: the message loop inside the engine, as a panel runs; 0: the
// host making every step of it, for the figure beside.
void BM_HourWithNoPeer(benchmark::State& state)
{
    const bool inEngine = state.range(0) != 0;
    double& best = inEngine ? g_quietHourSeconds : g_quietHourHostSeconds;
    for (auto _ : state) {
        std::ostringstream log;
        sim::Panel panel(quiet(log));
        panel.machine().setIdleInEngine(inEngine);
        const auto start = std::chrono::steady_clock::now();
        panel.boot();
        panel.runFor(3600 * sim::kNsPerSecond);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        best = best == 0 ? wall : std::min(best, wall);
        state.counters["instructions"] = static_cast<double>(panel.machine().instructions());
        state.counters["ticks"] = static_cast<double>(panel.machine().ticks());
        state.counters["us/tick"] = wall * 1e6 / static_cast<double>(std::max<uint64_t>(1, panel.machine().ticks()));
    }
}

// The instruction count at every exception entry of a minute of panel time.
struct EntryLog : sim::Machine::Observer {
    sim::Machine* machine = nullptr;
    std::vector<std::pair<unsigned, uint64_t>> entries;
    void blockStarted(uint32_t, uint32_t) override {}
    void blockCut(uint32_t) override {}
    void exceptionEntered(unsigned number) override { entries.emplace_back(number, machine->instructions()); }
    void exceptionReturned(unsigned) override {}
};

std::vector<std::pair<unsigned, uint64_t>> minuteOfEntries(sim::Machine::Counting counting, uint64_t* end)
{
    std::ostringstream log;
    sim::Panel panel(quiet(log));
    EntryLog entries;
    entries.machine = &panel.machine();
    panel.machine().setObserver(&entries);
    panel.machine().setCounting(counting);
    panel.boot();
    panel.runFor(60 * sim::kNsPerSecond);
    *end = panel.machine().now();
    return entries.entries;
}

void BM_MinutePerBlockAgainstPerInstruction(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t endA = 0, endB = 0, endC = 0;
        const auto a = minuteOfEntries(sim::Machine::Counting::PerBlock, &endA);
        const auto b = minuteOfEntries(sim::Machine::Counting::PerBlock, &endB);
        const auto c = minuteOfEntries(sim::Machine::Counting::PerInstruction, &endC);
        g_countsAgree = a == b && a == c && endA == endB && endA == endC;
        g_interruptsCompared = a.size();
        state.counters["interrupts"] = static_cast<double>(a.size());
        state.counters["agree"] = g_countsAgree ? 1 : 0;
    }
}

}  // namespace

// Each rate the best of five runs, each hour the best of three.
constexpr int kRuns = 5;
BENCHMARK(BM_Loads_Emulator)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_Loads_BareEngine)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_Stores_Emulator)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_Stores_BareEngine)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_BitwiseCrc_Emulator)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_BitwiseCrc_BareEngine)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_Paint_Emulator)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_HourWithNoPeer)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_HourWithModbusSlave)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_MinutePerBlockAgainstPerInstruction)->Unit(benchmark::kSecond)->Iterations(1);

// "meets" or "MISSES", as a figure stands against its target.
const char* verdict(bool met) { return met ? "meets" : "MISSES"; }

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("Usage: emulator_bench [--benchmark_filter=REGEX] [other --benchmark_* flags]\n"
                        "Times the emulated panel against a bare Unicorn engine on the real image and prints a\n"
                        "summary of the figures, each the best of several runs, against their targets, saying\n"
                        "which miss. The flags are Google Benchmark's own.\n\n"
                        "Exit status: 0 on success, 2 on usage errors.\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("emulator_bench 2\nengine: %s\n", sim::Machine::engine().c_str());
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "emulator_bench: unknown argument '%s' (see --help)\n", argv[1]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto rate = [](const char* key) { return g_rates.count(key) ? g_rates.at(key) : 0.0; };
    const std::string engine = sim::Machine::engine();
    std::printf("\nSummary: million emulated instructions a second, the best of %d runs; engine %s\n", kRuns,
                engine.c_str());
    std::printf("  %-24s %9s %9s %15s %9s\n", "", "loads", "stores", "CRC16 bitwise", "paint");
    const auto row = [&](const std::string& name, const char* suffix) {
        const auto cell = [&](const char* what) {
            const double r = rate((std::string(what) + suffix).c_str());
            return r > 0 ? std::to_string(static_cast<int>(r + 0.5)) : std::string("-");
        };
        std::printf("  %-24s %9s %9s %15s %9s\n", name.c_str(), cell("loads").c_str(), cell("stores").c_str(),
                    cell("crc").c_str(), cell("paint").c_str());
    };
    row("panel (sim::Machine)", " emulator");
    row("bare " + engine, " bare");
    if (!g_bitwiseCrcAgrees) std::printf("  CRC16 bitwise: DIFFERENT results from the image's CRC16 or the bare engine\n");

    std::printf("\nTargets\n");
    if (rate("loads bare") > 0) {
        const double share = rate("loads emulator") / rate("loads bare");
        std::printf("  loads: %.2f of the bare engine  [>= 0.8]: %s\n", share, verdict(share >= 0.8));
    }
    if (rate("stores emulator") > 0)
        std::printf("  stores: %.0f M/s  [>= 0.5 of QEMU TCG on the same loop, 659 M/s by its figure in the "
                    "README]: %s\n",
                    rate("stores emulator"), verdict(rate("stores emulator") >= 659));
    if (rate("paint emulator") > 0)
        std::printf("  paint: %.0f M/s  [>= 250]: %s\n", rate("paint emulator"), verdict(rate("paint emulator") >= 250));
    if (g_quietHourSeconds > 0)
        std::printf("  one hour of panel time with no peer: %.2f s of wall time  [<= 0.5]: %s\n", g_quietHourSeconds,
                    verdict(g_quietHourSeconds <= 0.5));
    if (g_quietHourSeconds > 0 && g_quietHourHostSeconds > 0)
        std::printf("    (the host making every step of the message loop: %.2f s)\n", g_quietHourHostSeconds);
    if (g_hourSeconds > 0)
        std::printf("  one hour of panel time with modbus-slave on COM1: %.2f s of wall time  [<= 2]: %s\n",
                    g_hourSeconds, verdict(g_hourSeconds <= 2));
    if (g_interruptsCompared > 0)
        std::printf("  a minute counted per block twice and per instruction once: %s at all %llu exception entries: "
                    "%s\n",
                    g_countsAgree ? "identical" : "DIFFERENT", static_cast<unsigned long long>(g_interruptsCompared),
                    verdict(g_countsAgree));
    return 0;
}
