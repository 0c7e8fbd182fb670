// The machine's state for snapshots: the core, the state regions, the event
// queue as data and the state parts, and the rest point they are taken at.
#include "machine_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {

using namespace detail;

namespace {

// Saved in this order and restored with the special registers first, so
// that SP lands in the stack pointer that CONTROL selects.
constexpr int kSpecialRegs[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                                UC_ARM_REG_MSP, UC_ARM_REG_PSP};
// This order is also the layout of the register block in a snapshot, after the six special
// registers, so moving or inserting an entry changes what saved data loads as. loadState() finds
// xPSR by searching the table and recognises the PC by its register number, so neither depends on
// a fixed index.
constexpr int kPlainRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,   UC_ARM_REG_R4,
                              UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,   UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
                              UC_ARM_REG_SP, UC_ARM_REG_PC};
constexpr size_t kSpecialCount = std::size(kSpecialRegs);
// 6 + 17 = 23 words in a snapshot; the batch that loadState() writes has one more, because xPSR
// goes in twice.
constexpr size_t kRegCount = kSpecialCount + std::size(kPlainRegs);
const char* const kSysTickName = "SysTick";

std::string seconds(uint64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
    return text;
}

}  // namespace

// The owner in the tag is what keeps this event out of snapshots: saveState() passes over it, and
// a restore leaves it queued with its time shifted. Kind and arg stay 0 because the event is not
// rebuilt from data.
uint64_t Machine::scheduleOutsideState(uint64_t delayNs, std::function<void()> fn)
{
    return scheduleAt(now() + delayNs, std::move(fn), EventTag{kOutsideStateOwner, 0, 0});
}

// A snapshot knows a part by its name, not by the owner number returned here, so names must be
// unique and must stay the same between saving and loading. Only a pointer to the part is kept: it
// has to stay valid until removeStatePart().
uint32_t Machine::addStatePart(const std::string& name, StatePart& part)
{
    if (name == kSysTickName) throw std::logic_error("the state part name " + name + " is the machine's own");
    for (const auto& [owner, entry] : stateParts_)
        if (entry.name == name) throw std::logic_error("two state parts named " + name);
    // Numbers only count up, so an event still tagged with a removed part's number is not taken
    // for one of a part added later.
    const uint32_t owner = nextStatePart_++;
    stateParts_[owner] = {name, &part};
    return owner;
}

// Events that the part still has in the queue are not removed here; while one remains, saveState()
// refuses to write a snapshot, as its owner is no longer registered.
void Machine::removeStatePart(uint32_t owner) { stateParts_.erase(owner); }

// Regions are saved in the order of these calls, and loadState() compares them by position, so the
// calls must come in the same order with the same bases and sizes on both sides.
void Machine::addStateRegion(uint32_t base, uint32_t size) { stateRegions_.emplace_back(base, size); }

// An empty string means not busy. The checks go from the innermost activity outwards, so an event
// handler that runs during a CPU run is named itself, not the run around it.
std::string Machine::whyBusy() const
{
    if (inHook_) return "an in-engine trap handler runs";
    if (eventsRunning_ > 0) return "an event handler runs";
    if (serving_ != nullptr) return "the service " + *serving_ + " runs";
    if (runs_ > 0) return "the CPU runs (a call into the image is under way)";
    if (idles_ > 0) return "virtual time is passing (an idle is under way)";
    return "";
}

// Stricter than whyBusy(): with nothing running, the panel must also have had no run cut short,
// have no exception active and have its PC at the host's return address.
std::string Machine::whyNotAtRest() const
{
    if (std::string busy = whyBusy(); !busy.empty()) return busy;
    if (cutShort_)
        return "a run was cut short part way (a stop or a fatal state), and the panel has not been at rest since";
    if (!active_.empty()) return describeException(active_.back().number) + " is active";
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    // Bit 0 is masked off on both uses, so a PC that carries the Thumb bit compares and prints as
    // the plain address.
    if ((pc & ~1u) != kHostReturn) return "the CPU stands at " + hex(pc & ~1u) + " in the image, not in the host";
    return "";
}

// The fields carry no labels: loadState() reads them back purely by order and width, so a field
// added here must be added there at the same place. An event that cannot be described throws
// StateError after part of the output is already written.
void Machine::saveState(StateWriter& out) const
{
    uint32_t regs[kRegCount];
    readRegs(kSpecialRegs, regs, static_cast<int>(kSpecialCount));
    readRegs(kPlainRegs, regs + kSpecialCount, static_cast<int>(std::size(kPlainRegs)));
    for (uint32_t r : regs) out.u32(r);
    out.boolean(stubArmed_);
    out.u32(stubTarget_);
    out.u64(executed_);
    out.u64(extraNs_);
    out.u32(vectorTable_);
    out.u32(static_cast<uint32_t>(pending_.size()));
    for (unsigned n : pending_) out.u32(n);
    out.u32(static_cast<uint32_t>(causes_.size()));
    for (const auto& [n, cause] : causes_) {
        out.u32(n);
        out.string(cause);
    }
    out.u64(tickPeriod_);
    out.u64(tickEvent_);
    out.u64(ticks_);

    out.u32(static_cast<uint32_t>(stateRegions_.size()));
    for (const auto& [base, size] : stateRegions_) {
        out.u32(base);
        out.u32(size);
        // The region is copied straight into the writer's buffer, from host memory where
        // hostRegion() finds it and through the engine otherwise.
        uint8_t* bytes = out.reserve(size);
        if (const HostMemory* m = hostRegion(base, size)) std::memcpy(bytes, m->bytes + (base - m->base), size);
        else uc_mem_read(uc_, base, bytes, size);
    }

    // Saved along with the events so that ids given out after a restore cannot repeat one that is
    // still queued.
    out.u64(events_.nextId());
    // The count has to precede the events, so the queue is walked twice. Both walks must skip the
    // same events, or the count would not match what follows.
    size_t panelEvents = 0;
    for (const auto& [at, e] : events_.events()) {
        if (e.tag.owner == kOutsideStateOwner) continue;
        if (e.tag.owner == 0 || (e.tag.owner != kSysTickOwner && stateParts_.count(e.tag.owner) == 0))
            throw StateError("the event queue holds an event due at " + seconds(at) +
                             " that nothing describes as data (scheduled without a tag, by host code or a front "
                             "end); a snapshot cannot hold it");
        ++panelEvents;
    }
    out.u32(static_cast<uint32_t>(panelEvents));
    for (const auto& [at, e] : events_.events()) {
        if (e.tag.owner == kOutsideStateOwner) continue;
        out.u64(at);
        out.u64(e.id);
        // The name is written because owner numbers depend on the order in which parts were added.
        out.string(e.tag.owner == kSysTickOwner ? kSysTickName : stateParts_.at(e.tag.owner).name);
        out.u32(e.tag.kind);
        out.u64(e.tag.arg);
    }

    out.u32(static_cast<uint32_t>(stateParts_.size()));
    for (const auto& [owner, entry] : stateParts_) {
        out.string(entry.name);
        // Each part writes inside its own block, which loadState() hands back to it as a separate
        // reader.
        const size_t block = out.begin();
        entry.part->saveState(out);
        out.end(block);
    }
}

// Works in two phases: everything is read and checked into locals first, and the returned function
// then changes the machine. Until that function is called, no member of the machine has been
// touched here, and each part likewise returns its own commit step.
std::function<void()> Machine::loadState(StateReader& in)
{
    uint32_t regs[kRegCount];
    for (uint32_t& r : regs) r = in.u32();
    const bool stubArmed = in.boolean();
    const uint32_t stubTarget = in.u32();
    const uint64_t executed = in.u64();
    const uint64_t extraNs = in.u64();
    const uint32_t vectorTable = in.u32();
    std::set<unsigned> pending;
    for (size_t n = in.count(4); n > 0; --n) {
        const uint32_t number = in.u32();
        if (number < EXC_NMI || number >= 256) in.fail("a pending exception numbered " + std::to_string(number));
        pending.insert(number);
    }
    std::map<unsigned, std::string> causes;
    for (size_t n = in.count(8); n > 0; --n) {
        const uint32_t number = in.u32();
        causes[number] = in.string();
    }
    const uint64_t tickPeriod = in.u64();
    const uint64_t tickEvent = in.u64();
    const uint64_t ticks = in.u64();

    const size_t regionCount = in.count(8);
    if (regionCount != stateRegions_.size())
        in.fail("holds " + std::to_string(regionCount) + " memory regions, this panel keeps " +
                std::to_string(stateRegions_.size()));
    // These are views into the reader's data, not copies, so that data must outlive the returned
    // function.
    std::vector<std::span<const uint8_t>> regions;
    for (const auto& [base, size] : stateRegions_) {
        const uint32_t savedBase = in.u32();
        const uint32_t savedSize = in.u32();
        if (savedBase != base || savedSize != size)
            in.fail("holds memory at " + hex(savedBase) + "+" + hex(savedSize) + " where this panel keeps " +
                    hex(base) + "+" + hex(size));
        regions.push_back(in.bytes(size));
    }

    const uint64_t nextEventId = in.u64();
    EventQueue::Events events;
    // A saved tick id of 0 means that no tick was scheduled, so there is none to look for.
    bool tickFound = tickEvent == 0;
    for (size_t n = in.count(28); n > 0; --n) {
        const uint64_t at = in.u64();
        const uint64_t id = in.u64();
        const std::string owner = in.string();
        const uint32_t kind = in.u32();
        const uint64_t arg = in.u64();
        if (id == 0 || id >= nextEventId) in.fail("an event numbered " + std::to_string(id) + " out of sequence");
        // Owner 0 stands for "not found yet"; it is still 0 after the search below if no
        // registered part has the saved name.
        EventTag tag{0, kind, arg};
        std::function<void()> fn;
        if (owner == kSysTickName) {
            // A tick carries its due time as its argument as well, and the two must agree because
            // the rebuilt handler is given that time.
            if (kind != 0 || arg != at) in.fail("a SysTick event that is no tick");
            tag.owner = kSysTickOwner;
            fn = [this, at] { tick(at); };
            tickFound = tickFound || id == tickEvent;
        } else {
            for (const auto& [o, entry] : stateParts_) {
                if (entry.name != owner) continue;
                tag.owner = o;
                // A handler cannot be stored, so the part makes it again from kind and arg; an
                // empty function means that it does not know the kind.
                fn = entry.part->eventFor(kind, arg);
            }
            if (tag.owner == 0) in.fail("holds an event of the " + owner + ", which this panel does not have");
            if (!fn) in.fail("holds an event of kind " + std::to_string(kind) + " that the " + owner + " does not know");
        }
        // Equal times keep the order they had: the order they were scheduled in.
        events.emplace_hint(events.end(), at, EventQueue::Event{id, std::move(fn), tag});
    }
    if (!tickFound) in.fail("SysTick's next tick is missing from the event queue");

    std::vector<std::function<void()>> parts;
    const size_t partCount = in.count(12);
    // Serves two checks: no part may come twice, and after the loop each registered part must have
    // come once. The order of the parts may differ from the saved one.
    std::set<std::string> seen;
    for (size_t n = 0; n < partCount; ++n) {
        const std::string name = in.string();
        StateReader block = in.block(name);
        StatePart* part = nullptr;
        for (const auto& [owner, entry] : stateParts_)
            if (entry.name == name) part = entry.part;
        if (part == nullptr) in.fail("holds the state of the " + name + ", which this panel does not have");
        if (!seen.insert(name).second) in.fail("holds the " + name + " twice");
        parts.push_back(part->loadState(block));
        block.finish();
    }
    for (const auto& [owner, entry] : stateParts_)
        if (seen.count(entry.name) == 0) in.fail("holds no state of the " + entry.name + ", which this panel has");

    // To be called once at most, as it moves the saved sets and events out of its captures.
    return [=, this, events = std::move(events), parts = std::move(parts)]() mutable {
        // xPSR first: after a run cut short in a handler the CPU is in
        // handler mode, where a write of CONTROL.SPSEL does not take.
        const size_t xpsr = kSpecialCount + static_cast<size_t>(std::find(std::begin(kPlainRegs), std::end(kPlainRegs),
                                                                          UC_ARM_REG_XPSR) - std::begin(kPlainRegs));
        // All in that order in one engine call.
        int order[1 + kRegCount];
        uint32_t values[1 + kRegCount];
        // xPSR sits at index 14 of the plain registers, so its saved value is regs[6 + 14]; it
        // goes into slot 0 here and again at its usual place.
        order[0] = UC_ARM_REG_XPSR;
        values[0] = regs[xpsr];
        for (size_t i = 0; i < kSpecialCount; ++i) {
            order[1 + i] = kSpecialRegs[i];
            values[1 + i] = regs[i];
        }
        for (size_t i = 0; i < std::size(kPlainRegs); ++i) {
            // The Thumb bit (EPSR.T) comes with the PC, as with any branch.
            order[1 + kSpecialCount + i] = kPlainRegs[i];
            values[1 + kSpecialCount + i] =
                kPlainRegs[i] == UC_ARM_REG_PC ? regs[kSpecialCount + i] | 1 : regs[kSpecialCount + i];
        }
        writeRegs(order, values, static_cast<int>(1 + kRegCount));
        stubArmed_ = stubArmed;
        stubTarget_ = stubTarget;
        // What a run cut short may have left: the state replaces it.
        active_.clear();
        blockOpen_ = false;
        tailWanted_ = false;
        hookError_ = nullptr;
        cutShort_ = false;
        interruptsHeld_ = false;
        // Not in the state: the image's fault handlers never return, so a
        // panel at rest has had no fault; a restart begins with none.
        faultStatus_ = {};
        // The old time must be taken before the clock fields below change, since the front end's
        // timers are shifted by it: one due at 5 s with the clock at 3 s is due at 12 s after a
        // restore to 10 s, and an overdue one is due at once.
        const uint64_t before = now();
        executed_ = executed;
        extraNs_ = extraNs;
        vectorTable_ = vectorTable;
        pending_ = std::move(pending);
        causes_ = std::move(causes);
        tickPeriod_ = tickPeriod;
        tickEvent_ = tickEvent;
        ticks_ = ticks;
        // Only the pages that differ are written: the engine looks for
        // translated code on every page that a write touches, which makes
        // writing them all the costliest part of a restore.
        // Memory that never holds code is compared and written in place.
        for (size_t i = 0; i < regions.size(); ++i) {
            const HostMemory* m = hostRegion(stateRegions_[i].first, regions[i].size());
            uint8_t page[kPage];
            for (size_t offset = 0; offset < regions[i].size(); offset += kPage) {
                // The last piece may be short: a region of 0x1800 bytes goes as 0x1000 and then
                // 0x800.
                const size_t length = std::min<size_t>(kPage, regions[i].size() - offset);
                const uint32_t address = stateRegions_[i].first + static_cast<uint32_t>(offset);
                const uint8_t* saved = regions[i].data() + offset;
                if (m != nullptr) {
                    uint8_t* now = m->bytes + (address - m->base);
                    if (std::memcmp(now, saved, length) == 0) continue;
                    if (!m->code) {
                        std::memcpy(now, saved, length);
                        continue;
                    }
                } else if (uc_mem_read(uc_, address, page, length) == UC_ERR_OK &&
                           std::memcmp(page, saved, length) == 0) {
                    continue;
                }
                // Reached by changed pages that may hold code, and by engine memory that differs
                // or could not be read; the write goes through the engine so that it drops stale
                // translations.
                uc_mem_write(uc_, address, saved, length);
            }
        }

        // A front end's timers stay, as far from the new time as from the old.
        events_.replace(std::move(events), nextEventId,
                        [this, before](uint64_t at) { return now() + (at > before ? at - before : 0); });

        // The parts commit last, when registers, memory, clock and event queue already hold the
        // restored state.
        for (auto& commit : parts) commit();
        // Real-time pacing goes on from the restored time.
        setRealtime(pacer_.on());
    };
}

}  // namespace sim
