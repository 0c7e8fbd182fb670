// Speed of the emulated panel on the real image, in fast mode:
//   1. emulated instructions per second on image code: loads (CRC16 over
//      64 KiB), stores (memcpy of 4 KiB into free data memory), and painting
//      the monitor frame (image code with its calls into the display driver);
//      ticks preempt all of it;
//      for comparison, the same memcpy on a bare Unicorn engine without any
//      hook: Unicorn 2.0.1 takes a slow path for every guest store, which
//      bounds store-heavy code whatever the machine does;
//   2. virtual against wall time for one simulated minute of the panel
//      (boot, then the message loop with the monitor frame; no COM1 device).
// Usage: emulator_bench [IMAGE]

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>

#include "panel.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Work>
void measure(sim::Machine& m, const char* what, Work work)
{
    const uint64_t before = m.instructions();
    const uint64_t ticks = m.ticks();
    const auto start = std::chrono::steady_clock::now();
    work();
    const double wall = seconds(std::chrono::steady_clock::now() - start);
    const uint64_t n = m.instructions() - before;
    std::printf("%-36s %10llu instructions in %.3f s wall = %6.1f million instructions per second (%llu ticks)\n",
                what, static_cast<unsigned long long>(n), wall, static_cast<double>(n) / wall / 1e6,
                static_cast<unsigned long long>(m.ticks() - ticks));
}

// memcpy of the image on an engine with nothing but the memory: the ceiling.
void bareMemcpy(const sim::Panel& panel, uint32_t scratch, uint64_t instructionsPerCall)
{
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) return;
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc, sim::kCodeBase, sim::kCodeSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kDataBase, sim::kDataSize, UC_PROT_READ | UC_PROT_WRITE);
    uc_mem_map(uc, sim::kMainStackTop - sim::kMainStackSize, sim::kMainStackSize, UC_PROT_READ | UC_PROT_WRITE);
    for (const elf::Segment& seg : panel.image().segments())
        if (seg.fileSize > 0) uc_mem_write(uc, seg.physicalAddress, seg.bytes.data(), seg.bytes.size());
    const uint32_t copy = panel.symbol("memcpy");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        uint32_t r0 = scratch, r1 = sim::kCodeBase, r2 = 4096, lr = sim::kCodeBase + 0x10001, sp = sim::kMainStackTop;
        uc_reg_write(uc, UC_ARM_REG_R0, &r0);
        uc_reg_write(uc, UC_ARM_REG_R1, &r1);
        uc_reg_write(uc, UC_ARM_REG_R2, &r2);
        uc_reg_write(uc, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc, UC_ARM_REG_SP, &sp);
        uc_emu_start(uc, copy | 1, lr & ~1u, 0, 0);
    }
    const double wall = seconds(std::chrono::steady_clock::now() - start);
    const double n = static_cast<double>(instructionsPerCall) * 1000;
    std::printf("%-36s %10.0f instructions in %.3f s wall = %6.1f million instructions per second\n",
                "stores on a bare engine (ceiling)", n, wall, n / wall / 1e6);
    uc_close(uc);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string image = argc > 1 ? argv[1] : PANEL_APP_ELF;
    try {
        std::ostringstream quiet;
        sim::PanelOptions options;
        options.image = image;
        options.log = &quiet;

        {
            sim::Panel panel(options);
            panel.boot();
            const uint32_t scratch = (panel.symbol("_edata") + 0x100) & ~0xFFu;
            const uint32_t root = panel.symbol("g_sRoot");
            const uint32_t add = panel.read32("WidgetMessageQueueAdd");
            const uint32_t crc = panel.symbol("CRC16");
            const uint32_t copy = panel.symbol("memcpy");
            sim::Machine& m = panel.machine();
            measure(m, "loads: CRC16 of 64 KiB x 40", [&] {
                for (int i = 0; i < 40; ++i) m.call(crc, {sim::kCodeBase, 0xFFFF});
            });
            const uint64_t beforeCopy = m.instructions();
            measure(m, "stores: memcpy of 4 KiB x 1000", [&] {
                for (int i = 0; i < 1000; ++i) m.call(copy, {scratch, sim::kCodeBase, 4096});
            });
            bareMemcpy(panel, scratch, (m.instructions() - beforeCopy) / 1000);
            measure(m, "painting the monitor frame x 200", [&] {
                for (int i = 0; i < 200; ++i) {
                    m.call(add, {root, 1 /* MSG_PAINT */, 0, 0, 0, 0});
                    panel.drainQueue();
                }
            });
        }
        {
            sim::Panel panel(options);
            const auto start = std::chrono::steady_clock::now();
            panel.boot();
            panel.runFor(60 * sim::kNsPerSecond);
            const double wall = seconds(std::chrono::steady_clock::now() - start);
            const double virt = static_cast<double>(panel.machine().now()) / 1e9;
            std::printf("one simulated minute of the panel: %.3f s virtual in %.3f s wall = %.0f times real time "
                        "(%llu instructions, %llu ticks)\n",
                        virt, wall, virt / wall, static_cast<unsigned long long>(panel.machine().instructions()),
                        static_cast<unsigned long long>(panel.machine().ticks()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emulator_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
