// What the image costs on its hot paths, in emulated instructions (the
// Cortex-M3 runs this code at about one instruction per cycle) and bytes:
//   - the first full paint of the monitor frame, the paint drain in InitWidget1;
//   - one period of the monitor's timer with live-clock values (the drain that
//     delivers the timer message: read, seven formats, seven label repaints);
//   - one label repaint of four digits, the year label showing 2026 (the
//     drain that delivers its paint message);
//   - beneath the paint and the label, what GrStringDraw costs a glyph and a
//     pixel that its driver calls set;
//   - the worst tick, SysTickIntHandler when it queues a message;
//   - CRC16 per byte (over 8 KiB less over 4 KiB);
//   - the formatter's code (ustdlib's code sections, from the link map), the
//     image's code and constants (vector table included), its data without the
//     4 KiB stack;
// and beside them, from the same cross build with the same flags: the size of
// newlib-nano's vsnprintf added to a minimal image, and a bitwise
// CRC-16/MODBUS per byte. Beneath the paint, the period and the tick, the
// emulator's instruction profile tells where their instructions go; beneath
// the data, how much of it is variables and how much alignment between them.
// Counts are exact and deterministic: the image runs in the emulated panel
// with SysTick stopped while a figure is taken (the first paint runs during
// boot, before the first tick), and the serial
// exchange is answered by host code, which costs the image nothing, as the
// real resident firmware's does.
// Usage: image_costs_bench [IMAGE]   (the reference images and the map are
// looked up beside IMAGE)

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "modbus_frames.h"
#include "panel.h"
#include "profile.h"

namespace {

using Values = std::array<uint16_t, 7>;
constexpr uint32_t kMsgPaint = 1, kMsgTimer = 0x1001;
constexpr uint32_t kCrcBytes = 4096;

struct Call {
    uint64_t start;  // instructions executed before the call
    uint64_t instructions;
};

// Every call of `function` while `work` runs: its instructions from its first
// one to the return into its caller, callees included.
std::vector<Call> callsOf(sim::Panel& panel, const std::string& function, const std::function<void()>& work)
{
    sim::Machine& m = panel.machine();
    std::vector<Call> calls;
    uint64_t start = 0;
    const uint32_t entry = panel.symbol(function);
    m.addBreakpoint(entry, [&] {
        start = m.instructions();
        const uint32_t back = m.reg(sim::CpuReg::Lr) & ~1u;
        m.addBreakpoint(back, [&m, &calls, &start, back] {
            calls.push_back({start, m.instructions() - start});
            m.removeBreakpoint(back);
        });
    });
    work();
    m.removeBreakpoint(entry);
    return calls;
}

// What GrStringDraw does while `work` runs: its instructions (callees
// included: the driver's entries cost the image nothing), the glyphs of its
// texts and the pixels that its DrawLineH and DrawPixel calls set.
struct TextCost {
    uint64_t instructions = 0;
    uint64_t glyphs = 0;
    uint64_t pixels = 0;
};

TextCost textOf(sim::Panel& panel, const std::function<void()>& work)
{
    sim::Machine& m = panel.machine();
    TextCost cost;
    const uint32_t entry = panel.symbol("GrStringDraw");
    bool drawing = false;
    // Breakpoints on the driver's entries (bound by the time text is drawn)
    // stop the engine at every call, which changes no count; they count
    // only while GrStringDraw runs.
    const uint32_t driver = panel.symbol("g_sDisplayDriverROM");
    uint32_t drawPixel = 0, drawLineH = 0;
    const auto watchDriver = [&] {
        if (drawPixel != 0) return;
        drawPixel = m.read32(driver + 12);
        drawLineH = m.read32(driver + 20);
        m.addBreakpoint(drawPixel, [&] { cost.pixels += drawing ? 1 : 0; });
        m.addBreakpoint(drawLineH, [&] {
            if (drawing) cost.pixels += m.reg(sim::CpuReg::R2) - m.reg(sim::CpuReg::R1) + 1;
        });
    };
    uint64_t start = 0;
    m.addBreakpoint(entry, [&] {
        watchDriver();
        start = m.instructions();
        drawing = true;
        const std::string text = m.readString(m.reg(sim::CpuReg::R1));
        const int32_t length = static_cast<int32_t>(m.reg(sim::CpuReg::R2));
        cost.glyphs += length < 0 ? text.size() : std::min<size_t>(text.size(), static_cast<size_t>(length));
        const uint32_t back = m.reg(sim::CpuReg::Lr) & ~1u;
        m.addBreakpoint(back, [&m, &cost, &start, &drawing, back] {
            cost.instructions += m.instructions() - start;
            drawing = false;
            m.removeBreakpoint(back);
        });
    });
    work();
    m.removeBreakpoint(entry);
    if (drawPixel != 0) {
        m.removeBreakpoint(drawPixel);
        m.removeBreakpoint(drawLineH);
    }
    return cost;
}

std::string perGlyphAndPixel(const TextCost& t)
{
    char line[160];
    std::snprintf(line, sizeof line,
                  "  (GrStringDraw: %llu instructions for %llu glyphs, %llu pixels: %.0f a glyph, %.1f a pixel)\n",
                  static_cast<unsigned long long>(t.instructions), static_cast<unsigned long long>(t.glyphs),
                  static_cast<unsigned long long>(t.pixels),
                  t.glyphs != 0 ? static_cast<double>(t.instructions) / static_cast<double>(t.glyphs) : 0.0,
                  t.pixels != 0 ? static_cast<double>(t.instructions) / static_cast<double>(t.pixels) : 0.0);
    return line;
}

uint64_t instructionsOf(sim::Machine& m, const std::function<void()>& work)
{
    const uint64_t before = m.instructions();
    work();
    return m.instructions() - before;
}

// The monitor after boot with SysTick stopped, and a slave that answers
// every read with `values` through the uart_BinSendCmd slot.
class Monitor {
public:
    explicit Monitor(const std::string& image) : panel_(options(image))
    {
        panel_.boot();
        machine().startSysTick(0);
        const uint32_t slave = machine().addTrap("bench slave", [this] { answer(); });
        panel_.write32("uart_BinSendCmd", slave);
    }

    sim::Panel& panel() { return panel_; }
    sim::Machine& machine() { return panel_.machine(); }

    // One timer period: the timer message queued as the tick queues it, then
    // the drain that delivers it and the seven label paints it queues.
    uint64_t period(const Values& values)
    {
        values_ = values;
        machine().call(panel_.read32("WidgetMessageQueueAdd"), {panel_.symbol("Timer11"), kMsgTimer, 0, 0, 0, 0});
        const uint64_t n = instructionsOf(machine(), [this] { panel_.drainQueue(); });
        if (answered_ == 0) throw std::runtime_error("the timer period read nothing");
        answered_ = 0;
        return n;
    }

    // One repaint of `label` as it stands: its paint message queued, then
    // the drain that delivers it.
    uint64_t repaint(const char* label)
    {
        machine().call(panel_.read32("WidgetMessageQueueAdd"), {panel_.symbol(label), kMsgPaint, 0, 0, 0, 0});
        return instructionsOf(machine(), [this] { panel_.drainQueue(); });
    }

private:
    static sim::PanelOptions options(const std::string& image)
    {
        sim::PanelOptions o;
        o.image = image;
        o.log = sim::logTo(quiet());
        return o;
    }
    static std::ostream& quiet()
    {
        static std::ostringstream sink;
        return sink;
    }

    void answer()
    {
        sim::Machine& m = machine();
        const modbus_frames::Bytes reply = modbus_frames::reply(1, 4, {values_.begin(), values_.end()});
        m.write(m.arg(3), reply.data(), reply.size());
        ++answered_;
        m.returnFromService(1);
    }

    sim::Panel panel_;
    Values values_{};
    int answered_ = 0;
};

// Year, month, day, day of the week, hour, minute, second.
constexpr std::array<std::pair<uint16_t, uint16_t>, 7> kClockRanges = {
    {{2026, 2026}, {1, 12}, {1, 31}, {0, 6}, {0, 23}, {0, 59}, {0, 59}}};

struct Range {
    uint64_t min = UINT64_MAX, max = 0;
    Values worst{};
};

// Periods over every value of each clock field, each field run through its
// range with the others at their first value; the worst combination takes
// each field's costliest value (a label's cost depends on its value alone).
Range timerPeriods(Monitor& monitor)
{
    Range range;
    Values first;
    for (size_t f = 0; f < 7; ++f) first[f] = kClockRanges[f].first;
    for (size_t f = 0; f < 7; ++f) {
        uint64_t costliest = 0;
        for (uint32_t v = kClockRanges[f].first; v <= kClockRanges[f].second; ++v) {
            Values values = first;
            values[f] = static_cast<uint16_t>(v);
            const uint64_t n = monitor.period(values);
            range.min = std::min(range.min, n);
            range.max = std::max(range.max, n);
            if (n > costliest) {
                costliest = n;
                range.worst[f] = static_cast<uint16_t>(v);
            }
        }
    }
    range.max = std::max(range.max, monitor.period(range.worst));
    return range;
}

// Where the instructions go, from the emulator's profile of what ran while
// it watched: each listed function with its callees and on its own.
constexpr const char* kPaintParts[] = {"CanvasMsgProc",    "GrRectFill",  "GrRectDraw",
                                       "GrStringWidthGet", "GrStringDraw", "mrm_ReadAIO",
                                       "uvsnprintf",       "RAM_WidgetMessageQueueAdd"};
constexpr const char* kTickParts[] = {"SysTickIntHandler", "hmi_TimerTrigger", "RAM_WidgetMessageQueueAdd",
                                      "RAM_WidgetMutexGet", "RAM_WidgetMutexPut"};

std::string whereItGoes(profile::Profile& watched, std::span<const char* const> parts)
{
    std::string text;
    watched.finish();
    const auto contexts = watched.functions();
    const auto thread = contexts.find("thread");
    if (thread == contexts.end()) return text;
    for (const char* part : parts)
        for (const profile::FunctionCost& f : thread->second)
            if (f.name == part) {
                char line[128];
                std::snprintf(line, sizeof line, "    %-28s %6llu with callees, %6llu on its own, %3llu calls\n",
                              part, static_cast<unsigned long long>(f.inclusive),
                              static_cast<unsigned long long>(f.self), static_cast<unsigned long long>(f.calls));
                text += line;
            }
    return text;
}

// The two ticks that queue a message: the scan (count 10) and the timer
// (count 99); the queue is emptied after each.
constexpr uint32_t kCountsBeforeQueuingTicks[] = {9, 98};

struct Tick {
    uint64_t instructions = 0;
    uint32_t countBefore = 0;
};

Tick tickAt(Monitor& monitor, uint32_t before)
{
    sim::Panel& panel = monitor.panel();
    panel.write32("g_TimerTicksCount", before);
    const uint32_t written = panel.read32("g_ulMQWrite");
    const uint64_t n = instructionsOf(monitor.machine(), [&] { panel.call("SysTickIntHandler"); });
    if (panel.read32("g_ulMQWrite") == written)
        throw std::runtime_error("a tick at " + std::to_string(before + 1) + " queued nothing");
    panel.call("RAM_WidgetMessageQueueClear");
    return {n, before};
}

Tick worstTick(Monitor& monitor)
{
    Tick worst;
    for (uint32_t before : kCountsBeforeQueuingTicks) {
        const Tick t = tickAt(monitor, before);
        if (t.instructions > worst.instructions) worst = t;
    }
    return worst;
}

// What each further byte costs: the call over 2 x kCrcBytes less the call
// over kCrcBytes, so the call's own fixed cost drops out.
double crcPerByte(sim::Machine& m, uint32_t crc)
{
    const uint64_t once = instructionsOf(m, [&] { m.call(crc, {sim::kCodeBase, kCrcBytes}); });
    const uint64_t twice = instructionsOf(m, [&] { m.call(crc, {sim::kCodeBase, 2 * kCrcBytes}); });
    return static_cast<double>(twice - once) / kCrcBytes;
}

// A reference image in a bare machine, for its bitwise CRC.
double bitwiseCrcPerByte(const std::string& path)
{
    const elf::File image(path);
    sim::Machine m;
    m.map(sim::kCodeBase, sim::kCodeSize, sim::MEM_READ | sim::MEM_EXEC);
    m.map(sim::kDataBase, sim::kDataSize, sim::MEM_READ | sim::MEM_WRITE);
    for (const elf::Segment& seg : image.segments())
        if (seg.fileSize > 0) m.write(seg.physicalAddress, seg.bytes.data(), seg.bytes.size());
    return crcPerByte(m, image.require("crc16_bitwise").value);
}

struct Sizes {
    uint32_t codeAndConstants = 0;  // vector table, code, constants
    uint32_t data = 0;
};

Sizes sizesOf(const elf::File& image)
{
    Sizes s;
    for (const elf::Section& section : image.sections()) {
        if (section.name == ".isr_vector" || section.name == ".text" || section.name == ".rodata" ||
            section.name == ".ARM.exidx")
            s.codeAndConstants += section.size;
        else if (section.name == ".data")
            s.data += section.size;
    }
    return s;
}

// The bytes of the data region that variables other than the stack take;
// the rest of it is alignment between them.
uint32_t variableBytes(const elf::File& image)
{
    const elf::Section* data = image.section(".data");
    if (data == nullptr) throw std::runtime_error("the image has no .data section");
    uint32_t bytes = 0;
    for (const elf::Symbol& sym : image.symbols())
        if (sym.type == STT_OBJECT && sym.value >= data->address && sym.value < data->address + data->size &&
            sym.name != "pulStack")
            bytes += sym.size;
    return bytes;
}

// Code of the module that holds usprintf and uvsnprintf: its .text input
// sections as the link map places them.
uint32_t formatterCode(const std::string& mapPath)
{
    std::ifstream in(mapPath);
    if (!in) throw std::runtime_error(mapPath + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    const std::string map = text.str();
    const size_t placed = map.find("Linker script and memory map");
    if (placed == std::string::npos) throw std::runtime_error(mapPath + ": not a link map");
    const std::regex section(R"(\s\.text(\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+\S*/ustdlib\.cpp\.obj)");
    uint32_t bytes = 0;
    for (auto it = std::sregex_iterator(map.begin() + static_cast<std::ptrdiff_t>(placed), map.end(), section);
         it != std::sregex_iterator(); ++it)
        bytes += static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16));
    if (bytes == 0) throw std::runtime_error(mapPath + ": no code of ustdlib");
    return bytes;
}

void row(const char* figure, const std::string& measured, double value, double target, const char* unit)
{
    std::printf("%-58s %16s %10.0f %-6s %s\n", figure, measured.c_str(), target, unit,
                value <= target ? "ok" : "OVER");
}

std::string count(uint64_t n) { return std::to_string(n); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: image_costs_bench [IMAGE]\n"
                    "Prints the costs of the image's hot paths against their targets (default image: %s;\n"
                    "its link map and the reference images are read from its build folder).\n\n"
                    "Exit status: 0 on success, 1 when a figure cannot be taken, 2 on usage errors.\n",
                    PANEL_APP_ELF);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::printf("image_costs_bench 1\n");
        return 0;
    }
    if (argc > 2) {
        std::fprintf(stderr, "image_costs_bench: too many arguments (usage: image_costs_bench [IMAGE])\n");
        return 2;
    }
    if (argc > 1 && argv[1][0] == '-') {
        std::fprintf(stderr, "image_costs_bench: unknown option '%s' (see --help)\n", argv[1]);
        return 2;
    }
    const std::string imagePath = argc > 1 ? argv[1] : PANEL_APP_ELF;
    if (!std::filesystem::is_regular_file(imagePath)) {
        std::fprintf(stderr, "image_costs_bench: %s: no such image file\n", imagePath.c_str());
        return 2;
    }
    const std::filesystem::path build = std::filesystem::path(imagePath).parent_path();
    const std::string referenceDir = (build / "bench/image_costs/reference").string();
    try {
        // The first paint, during boot.
        uint64_t firstPaint = 0;
        std::string paintWhere;
        TextCost paintText;
        {
            sim::PanelOptions o;
            o.image = imagePath;
            std::ostringstream quiet;
            o.log = sim::logTo(quiet);
            sim::Panel panel(o);
            profile::Profile watched(panel);
            // InitWidget1 ends in the drain (a tail call): the first one after its entry.
            uint64_t entered = UINT64_MAX;
            panel.machine().addBreakpoint(panel.symbol("InitWidget1"),
                                          [&] { entered = std::min(entered, panel.machine().instructions()); });
            for (const Call& c : callsOf(panel, "RAM_WidgetMessageQueueProcessEx", [&] { panel.boot(); }))
                if (c.start >= entered && firstPaint == 0) firstPaint = c.instructions;
            if (firstPaint == 0) throw std::runtime_error("InitWidget1 drained no paint");
            if (panel.machine().ticks() != 0) throw std::runtime_error("a tick came during boot");
            paintWhere = whereItGoes(watched, kPaintParts);
        }
        {
            // The text of the first paint, in a boot of its own: the
            // breakpoints would show in the profile above as calls.
            sim::PanelOptions o;
            o.image = imagePath;
            std::ostringstream quiet;
            o.log = sim::logTo(quiet);
            sim::Panel panel(o);
            paintText = textOf(panel, [&] { panel.boot(); });
        }

        Monitor monitor(imagePath);
        const Range periods = timerPeriods(monitor);
        std::string periodWhere;
        {
            profile::Profile watched(monitor.panel());
            monitor.period(periods.worst);
            periodWhere = whereItGoes(watched, kPaintParts);
        }
        // The year label shows 2026 once a period has set it.
        Values year{};
        year[0] = 2026;
        monitor.period(year);
        const uint64_t label = monitor.repaint("Year4");
        std::string labelWhere;
        {
            profile::Profile watched(monitor.panel());
            monitor.repaint("Year4");
            labelWhere = whereItGoes(watched, kPaintParts);
        }
        const TextCost labelText = textOf(monitor.panel(), [&] { monitor.repaint("Year4"); });
        const Tick tick = worstTick(monitor);
        std::string tickWhere;
        {
            profile::Profile watched(monitor.panel());
            tickAt(monitor, tick.countBefore);
            tickWhere = whereItGoes(watched, kTickParts);
        }
        const double crc = crcPerByte(monitor.machine(), monitor.panel().symbol("CRC16"));

        const elf::File image(imagePath);
        const Sizes sizes = sizesOf(image);
        const uint32_t stack = image.require("pulStack").size;
        const uint32_t formatter = formatterCode((build / "panel_app.map").string());

        const Sizes minimal = sizesOf(elf::File(referenceDir + "/reference_minimal.elf"));
        const Sizes withVsnprintf = sizesOf(elf::File(referenceDir + "/reference_vsnprintf.elf"));
        const double bitwise = bitwiseCrcPerByte(referenceDir + "/reference_minimal.elf");

        std::printf("%-58s %16s %10s\n", "figure (instructions or bytes)", "measured", "target");
        row("first full paint of the monitor frame", count(firstPaint), static_cast<double>(firstPaint), 60000,
            "instr");
        std::printf("  (where the boot's instructions go, the paint's among them:)\n%s", paintWhere.c_str());
        std::printf("%s", perGlyphAndPixel(paintText).c_str());
        const std::string worst = [&] {
            std::string s;
            for (uint16_t v : periods.worst) {
                if (!s.empty()) s += ',';
                s += std::to_string(v);
            }
            return s;
        }();
        row("one timer period, live-clock values (min - max)", count(periods.min) + " - " + count(periods.max),
            static_cast<double>(periods.max), 25000, "instr");
        std::printf("  (worst combination: %s; where its instructions go:)\n%s", worst.c_str(), periodWhere.c_str());
        row("one label repaint of four digits (the year label, 2026)", count(label), static_cast<double>(label), 3500,
            "instr");
        std::printf("  (where its instructions go:)\n%s", labelWhere.c_str());
        std::printf("%s", perGlyphAndPixel(labelText).c_str());
        // The tick's floor: the count, the one test of its phase and the add
        // through the queue's byte mutex, exclusive load and store and all,
        // that every queuing tick has to make.
        row("worst tick (SysTickIntHandler queuing a message)", count(tick.instructions),
            static_cast<double>(tick.instructions), 75, "instr");
        std::printf("  (the tick at count %u; where its instructions go:)\n%s", tick.countBefore + 1,
                    tickWhere.c_str());
        char perByte[32];
        std::snprintf(perByte, sizeof perByte, "%.2f", crc);
        row("CRC16 per byte", perByte, crc, 7, "instr");
        row("formatter code (usprintf, uvsnprintf, helpers)", count(formatter), formatter, 600, "B");
        row("code + constants of panel_app (vector table included)", count(sizes.codeAndConstants),
            sizes.codeAndConstants, 10240, "B");
        // The data's floor: the variables the image's modules define (the
        // queue, the widget records, the image window, the text slots, the
        // driver record and the service slots), laid out widest first with
        // 2 B of alignment left between them.
        row("data without the 4 KiB stack", count(sizes.data - stack), sizes.data - stack, 1428, "B");
        const uint32_t variables = variableBytes(image);
        std::printf("  (variables %u B, alignment between them %u B; date_time_str %u B)\n", variables,
                    sizes.data - stack - variables, image.require("date_time_str").size);

        std::printf("\nreferences, same build and flags:\n");
        std::printf("  newlib-nano vsnprintf added to a minimal image: %u B code + constants, %u B data\n",
                    withVsnprintf.codeAndConstants - minimal.codeAndConstants, withVsnprintf.data - minimal.data);
        std::printf("  bitwise CRC-16/MODBUS per byte: %.2f instructions\n", bitwise);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_costs_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
