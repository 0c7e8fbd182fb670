/*
 * Answers in host code the calls that the image makes through a table of addresses in simulated
 * memory. The constructor fills that table and buildDisplays() the display sub-table, whose words
 * lead to traps, to the image's own code or to further data. A call to a trap made by service()
 * has its arguments read, is counted and perhaps recorded, runs its handler and returns to the
 * image. Handlers pass the work on to the serial ports, the user flash or a Framebuffer, or keep a
 * value in a member. Tables and traps are built once; snapshots carry what changes afterwards.
 */
#include "resident.h"

#include <array>
#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "panel/service_entries.h"

namespace sim {

namespace {

// Bounds the memory that calls_ takes in a long run: calls past this number are still counted and
// served, but leave no record.
constexpr size_t kMaxRecordedCalls = 100'000;
// Limits both lengths that the image passes to sendCommand(), before a buffer is sized by either.
constexpr uint32_t kMaxCommandBytes = 4096;

// The table's entries that bind into slots, by slot name, from the one list
// that the image's binding is made from too.
struct Entry {
    const char* name;
    uint32_t offset;
};
// The slot's name becomes the string by which handlers and RAM_ symbols are looked up; its type is
// not needed here and is dropped.
#define PANEL_SIM_ENTRY(name, offset, type) Entry{#name, offset},
constexpr Entry kWidgetEntries[] = {PANEL_WIDGET_SLOTS(PANEL_SIM_ENTRY)};
constexpr Entry kUartEntries[] = {PANEL_UART_SLOTS(PANEL_SIM_ENTRY)};
constexpr Entry kOndoEntries[] = {PANEL_ONDO_SLOTS(PANEL_SIM_ENTRY)};
constexpr Entry kFlashEntries[] = {PANEL_FLASH_SLOTS(PANEL_SIM_ENTRY)};
#undef PANEL_SIM_ENTRY

// The table reaches to its last entry.
constexpr uint32_t kServiceTableSize = [] {
    // The beeper is bound by its own constant, so the search starts there. A last entry at 0x100
    // gives 0x104 bytes, or 65 words.
    uint32_t end = SVC_BEEP + 4;
    for (const auto& group : {std::span<const Entry>(kWidgetEntries), std::span<const Entry>(kUartEntries),
                              std::span<const Entry>(kOndoEntries), std::span<const Entry>(kFlashEntries)})
        for (const Entry& e : group) end = std::max(end, e.offset + 4);
    return end;
}();

// Display types the resident firmware knows; the panel's own is type 1.
constexpr std::array<std::pair<int, int>, kDisplayTypes> kDisplaySizes = {{
    {480, 272},
    {320, 240},
    {800, 480},
    {240, 320},
}};

// Reads an argument word as signed: a coordinate of 0xFFFFFFFF reaches the drawing code as -1.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

Resident::Resident(Machine& machine, SerialPorts& serial, UserFlash& flash, const SymbolLookup& symbol)
    : m_(machine), serial_(serial), flash_(flash)
{
    m_.map(kResidentData, 0x2000, MEM_READ);
    m_.addStateRegion(kResidentData, 0x2000);
    m_.write32(kServiceTablePointer, kServiceTable);

    // A word of 0 means not yet assigned; the loop at the end relies on this to find the gaps.
    std::vector<uint32_t> table(kServiceTableSize / 4, 0);
    // Offsets count bytes and the table holds words, so 0x1C is word 7. An offset beyond the table
    // throws instead of writing past it.
    auto at = [&](uint32_t offset) -> uint32_t& { return table.at(offset / 4); };
    at(SVC_PANEL_LED) = service("hmi_ShowPanelLed", 3, [this](const Args& a) {
        ledState_ = a[2];
        return 0u;
    });
    // An address that is read as data, not a trap to call.
    at(SVC_DISPLAY_TABLE) = kDisplayTable;
    at(SVC_REGISTER_ROOT) = service("RegisterRoot", 1, [this](const Args& a) {
        root_ = a[0];
        return 0u;
    });
    for (const Entry& e : kWidgetEntries) {
        const std::string name = e.name;
        const auto target = symbol("RAM_" + name);
        if (!target) throw std::runtime_error("the image has no RAM_" + name + " to serve the widget runtime with");
        at(e.offset) = trampoline(name, *target);
    }
    at(SVC_BEEP) = service("hmi_Beep", 0, [](const Args&) { return 0u; });

    // The slot entries served here, each with the argument words it takes;
    // the others answer 0 and do nothing.
    struct Served {
        unsigned argCount;
        Handler handler;
        Machine::TrapKind kind = Machine::TrapKind::InEngine;
    };
    // Handlers wait here under their slot names until serve() takes them out. One that is left
    // over has a name in no list, which the check below turns into an exception.
    std::map<std::string, Served> served;
    served["uart_Open"] = {1, [this](const Args& a) { return serial_.open(m_.readString(a[0], 128)); }};
    served["uart_Close"] = {1, [this](const Args& a) { return serial_.close(a[0]); }};
    // The image waits in the exchange while time passes: served from the run loop.
    served["uart_BinSendCmd"] = {5, [this](const Args& a) { return sendCommand(a); }, Machine::TrapKind::Host};
    served["uart_GetRxDataCount"] = {1, [](const Args&) { return 0u; }};
    served["hmi_UserFlashErase"] = {2, [this](const Args& a) { return flash_.erase(a[0], a[1]); }};
    served["hmi_UserFlashRead"] = {3, [this](const Args& a) {
        // Clamping first keeps a huge length from the image from being allocated; the next line
        // then refuses it, so whatever is copied out has exactly a[2] bytes.
        std::vector<uint8_t> bytes(std::min<uint32_t>(a[2], UserFlash::kSize));
        if (a[2] > UserFlash::kSize || flash_.read(a[0], bytes.data(), a[2]) == 0) return 0u;
        m_.write(a[1], bytes.data(), bytes.size());
        return 1u;
    }};
    served["hmi_UserFlashWrite"] = {3, [this](const Args& a) {
        if (a[2] > UserFlash::kSize) return 0u;
        std::vector<uint8_t> bytes(a[2]);
        m_.read(a[1], bytes.data(), bytes.size());
        return flash_.write(a[0], bytes.data(), a[2]);
    }};
    // Gives a slot its handler, or a no-op answering 0 if it has none. noOpArgCount decides only
    // how many argument words such a no-op reads and records.
    const auto serve = [&](const Entry& e, unsigned noOpArgCount) {
        const auto it = served.find(e.name);
        if (it == served.end()) return service(e.name, noOpArgCount, [](const Args&) { return 0u; });
        // Moved out before the erase, which destroys the map's node and the handler in it.
        Served s = std::move(it->second);
        served.erase(it);
        return service(e.name, s.argCount, std::move(s.handler), true, s.kind);
    };
    for (const Entry& e : kUartEntries) at(e.offset) = serve(e, 5);
    for (const Entry& e : kOndoEntries) at(e.offset) = serve(e, 4);
    for (const Entry& e : kFlashEntries) at(e.offset) = serve(e, 4);
    if (!served.empty())
        throw std::logic_error("the resident firmware serves " + served.begin()->first +
                               ", which the service table does not list");

    // Offsets that the image does not read answer as no-ops too.
    for (uint32_t offset = 0; offset < kServiceTableSize; offset += 4) {
        // A gap at offset 0x1C becomes entry_0x1C, so a call to it shows up in the counts under
        // its offset.
        if (at(offset) != 0) continue;
        char name[24];
        std::snprintf(name, sizeof name, "entry_0x%02X", offset);
        at(offset) = service(name, 4, [](const Args&) { return 0u; });
    }
    // From here to kDisplayTable there are 0x200 bytes, room for 128 words.
    m_.write(kServiceTable, table.data(), table.size() * 4);
    buildDisplays(symbol);
}

// Makes one set of drawing traps for all display types, then a Framebuffer, a driver record and an
// init entry for each type. The shared traps tell the displays apart by their first argument,
// through displayOf().
void Resident::buildDisplays(const SymbolLookup& symbol)
{
    // Type t has its init entry in word 2t and its record's address in word 2t + 1, so type 1 uses
    // words 2 and 3.
    std::vector<uint32_t> sub(SVC_DISPLAY_IMAGE_DRAW / 4 + 1, 0);
    const uint32_t drawPixel = service("DrawPixel", 4, [this](const Args& a) {
        display(displayOf(a[0])).drawPixel(s32(a[1]), s32(a[2]), a[3]);
        return 0u;
    }, false, Machine::TrapKind::InEngine, Result::None);
    const uint32_t drawPixelRow = service("DrawPixelRow", 8, [this](const Args& a) {
        // Lets the framebuffer fetch pixels and palette from simulated memory itself; a read that
        // fails comes back as false, with the address in bad for the fatal report.
        const MemoryReader memory = [this](uint32_t address, void* out, size_t length) {
            return m_.tryRead(address, out, length);
        };
        uint32_t bad = 0;
        if (!display(displayOf(a[0])).drawPixelRow(s32(a[1]), s32(a[2]), s32(a[3]), s32(a[4]), s32(a[5]), a[6], a[7],
                                                   memory, &bad))
            m_.fatal(Fatal::Kind::UnmappedAccess,
                     "DrawPixelRow reads pixel data or palette outside mapped memory", bad);
        return 0u;
    }, false, Machine::TrapKind::InEngine, Result::None);
    const uint32_t drawLineH = service("DrawLineH", 5, [this](const Args& a) {
        display(displayOf(a[0])).drawLineH(s32(a[1]), s32(a[2]), s32(a[3]), a[4]);
        return 0u;
    }, false, Machine::TrapKind::InEngine, Result::None);
    const uint32_t drawLineV = service("DrawLineV", 5, [this](const Args& a) {
        display(displayOf(a[0])).drawLineV(s32(a[1]), s32(a[2]), s32(a[3]), a[4]);
        return 0u;
    }, false, Machine::TrapKind::InEngine, Result::None);
    const uint32_t fillRect = service("FillRect", 3, [this](const Args& a) {
        // The rectangle is passed by address, as four 16-bit values 2 bytes apart. The cast makes
        // 0xFFFF a -1 before it widens.
        const auto coord = [&](uint32_t i) { return static_cast<int16_t>(m_.read16(a[1] + 2 * i)); };
        display(displayOf(a[0])).fillRect(coord(0), coord(1), coord(2), coord(3), a[2]);
        return 0u;
    }, false, Machine::TrapKind::InEngine, Result::None);
    const uint32_t translate = service("TranslateColour", 2, [this](const Args& a) {
        // Called only for its check: the translation does not depend on the display, but a wrong
        // driver data word is still fatal.
        displayOf(a[0]);
        return Framebuffer::translateColour(a[1]);
    }, false);
    // Keeps the defaults of service(), so unlike the drawing entries it is recorded and answers 0.
    const uint32_t flush = service("Flush", 1, [this](const Args& a) {
        const unsigned type = displayOf(a[0]);
        if (onFlush_) onFlush_(display(type));
        return 0u;
    });

    for (unsigned t = 0; t < kDisplayTypes; ++t) {
        const auto [w, h] = kDisplaySizes[t];
        displays_.push_back(std::make_unique<Framebuffer>(w, h));
        const uint32_t record = driverRecord(t);
        // Starts with its own size, 10 words of 4 bytes, and its own address, which comes back as
        // the driver data that displayOf() matches. The third word has the width low and the
        // height high: 320 x 240 gives 0x00F00140.
        const uint32_t words[10] = {40,        record,    static_cast<uint32_t>(w) | static_cast<uint32_t>(h) << 16,
                                    drawPixel, drawPixelRow, drawLineH, drawLineV, fillRect, translate, flush};
        m_.write(record, words, sizeof words);
        // t is captured by value, so each trap keeps its own type. The call only selects what
        // screen() returns; it clears no pixels.
        sub[2 * t] = service("DisplayInit" + std::to_string(t), 0, [this, t](const Args&) {
            activeDisplay_ = t;
            return 0u;
        });
        sub[2 * t + 1] = record;
    }
    // Unlike a RAM_ function, this symbol may be missing: the entry is then a no-op.
    const auto imageDraw = symbol("GrImageDraw");
    sub[SVC_DISPLAY_IMAGE_DRAW / 4] = imageDraw ? trampoline("hmi_DrawImage", *imageDraw)
                       : service("hmi_DrawImage", 4, [](const Args&) { return 0u; });
    m_.write(kDisplayTable, sub.data(), sub.size() * 4);
}

// Adds a trap and returns the address to call it at. argCount must not exceed 8, the size of Args;
// words that are not read stay 0. Looking the name up creates its count at 0, and services of the
// same name share one count.
uint32_t Resident::service(const std::string& name, unsigned argCount, Handler handler, bool record,
                           Machine::TrapKind kind, Result returns)
{
    uint64_t* counter = &counts_[name];
    return m_.addTrap(name, [this, name, argCount, counter, handler = std::move(handler), record, returns] {
        Args args{};
        m_.args(std::span<uint32_t>(args.data(), argCount));
        // Counted and recorded before the handler runs, so a call that ends fatally is included,
        // and one that lets time pass carries the time it began.
        ++*counter;
        if (record && calls_.size() < kMaxRecordedCalls)
            calls_.push_back({name, std::vector<uint32_t>(args.begin(), args.begin() + argCount), m_.now()});
        const uint32_t result = handler(args);
        if (returns == Result::None) {
            m_.returnFromService();
        } else {
            m_.returnFromService(result);
        }
    }, kind);
}

uint32_t Resident::trampoline(const std::string& name, uint32_t target)
{
    uint64_t* counter = &counts_[name];
    return m_.addJumpTrap(name, [counter] { ++*counter; }, target);
}

// Compares with the record address of each type: 0x2340 is type 1. Any other word is fatal rather
// than drawn on a default display.
unsigned Resident::displayOf(uint32_t driverData) const
{
    for (unsigned t = 0; t < kDisplayTypes; ++t)
        if (driverData == driverRecord(t)) return t;
    char what[96];
    std::snprintf(what, sizeof what, "display entry called with DriverData 0x%08X, which names no display",
                  driverData);
    m_.fatal(Fatal::Kind::UnmappedAccess, what, driverData);
}

// Takes the handle, the request's address and length, the reply's address and the expected reply
// length, in that order.
uint32_t Resident::sendCommand(const Args& a)
{
    const uint32_t handle = a[0];
    const uint32_t length = a[2];
    const uint32_t expected = a[4];
    // Refused at once: no memory is read and no time passes.
    if (!serial_.isOpen(handle) || length > kMaxCommandBytes || expected > kMaxCommandBytes) return 0;
    std::vector<uint8_t> request(length);
    m_.read(a[1], request.data(), request.size());
    const SerialPorts::Exchange x = serial_.sendCommand(handle, request, expected);
    m_.write(a[3], x.reply.data(), x.reply.size());
    // The image waits in the exchange; ticks go on meanwhile.
    m_.idleFor(x.virtualNs);
    return x.ok ? 1u : 0u;
}

uint32_t Resident::entry(uint32_t offset) const { return m_.read32(kServiceTable + offset); }

uint64_t Resident::count(const std::string& entry) const
{
    auto it = counts_.find(entry);
    return it == counts_.end() ? 0 : it->second;
}

// Copies the calls in the order they came; an entry that is not recorded gives an empty list even
// when its count is not 0.
std::vector<ServiceCall> Resident::callsOf(const std::string& entry) const
{
    std::vector<ServiceCall> out;
    for (const ServiceCall& c : calls_)
        if (c.name == entry) out.push_back(c);
    return out;
}

void Resident::clearCalls()
{
    calls_.clear();
    // Zeroed, not erased: the traps count through pointers into this map, and loadState() compares
    // its names.
    for (auto& [name, n] : counts_) n = 0;
}

void Resident::saveState(StateWriter& out) const
{
    out.u32(ledState_);
    out.u32(root_);
    out.u32(activeDisplay_);
    // Calls name their entry by its place among the counts.
    std::map<std::string, uint16_t> index;
    out.u32(static_cast<uint32_t>(counts_.size()));
    for (const auto& [name, n] : counts_) {
        // The size is taken before the insertion, so names are numbered from 0 in the map's sorted
        // order, the order in which loadState() collects them.
        index.emplace(name, static_cast<uint16_t>(index.size()));
        out.string(name);
        out.u64(n);
    }
    out.u32(static_cast<uint32_t>(calls_.size()));
    for (const ServiceCall& c : calls_) {
        out.u16(index.at(c.name));
        out.u8(static_cast<uint8_t>(c.args.size()));
        for (uint32_t a : c.args) out.u32(a);
        out.u64(c.timeNs);
    }
    for (const auto& display : displays_) display->saveState(out);
}

// Reads and checks first, in the order saveState() wrote, and returns a function that applies the
// result. The members here change only when that function runs, so a rejected snapshot leaves them
// as they were.
std::function<void()> Resident::loadState(StateReader& in)
{
    const uint32_t led = in.u32();
    const uint32_t root = in.u32();
    const uint32_t active = in.u32();
    if (active >= kDisplayTypes) in.fail("active display type " + std::to_string(active));
    const size_t entries = in.count(12);
    if (entries != counts_.size())
        in.fail("counts " + std::to_string(entries) + " entries, this resident firmware " +
                std::to_string(counts_.size()));
    std::vector<const std::string*> names;
    std::vector<uint64_t> counts;
    auto it = counts_.begin();
    // Both sides are in sorted order, so the names can be compared in step.
    for (size_t i = 0; i < entries; ++i, ++it) {
        const std::string_view name = in.text();
        if (name != it->first)
            in.fail("counts an entry " + std::string(name) + " where this resident firmware has " + it->first);
        names.push_back(&it->first);
        counts.push_back(in.u64());
    }
    // The shortest call in saveState()'s layout takes 11 bytes: 2 for the index, 1 for the
    // argument count and 8 for the time.
    std::vector<ServiceCall> calls(in.count(11));
    for (ServiceCall& c : calls) {
        const uint16_t name = in.u16();
        const uint8_t argCount = in.u8();
        if (name >= names.size() || argCount > 8) in.fail("a recorded call that names no entry");
        c.name = *names[name];
        c.args.resize(argCount);
        for (uint32_t& a : c.args) a = in.u32();
        c.timeNs = in.u64();
    }
    std::vector<std::function<void()>> displays;
    for (const auto& display : displays_) displays.push_back(display->loadState(in));
    // Moves the recorded calls out of itself, so it is good for one run.
    return [this, led, root, active, counts = std::move(counts), calls = std::move(calls),
            displays = std::move(displays)]() mutable {
        ledState_ = led;
        root_ = root;
        activeDisplay_ = active;
        size_t i = 0;
        for (auto& [name, n] : counts_) n = counts[i++];
        calls_ = std::move(calls);
        for (auto& restore : displays) restore();
    };
}

}  // namespace sim
