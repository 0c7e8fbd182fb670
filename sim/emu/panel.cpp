/*
 * Loads an ARM ELF image into an emulated machine, sets serial ports, user flash and the resident
 * services around it, and plays the message loop that drives it in virtual time. Construction maps
 * memory and copies the segments in; boot() then runs the reset entry, after which runFor()
 * alternates queue drains with idling up to the next tick. The tick count in drainedAt_ links
 * these: boot() spoils it to force a drain, and runFor() compares it and shares it with the
 * machine. Access to image functions and variables goes by name through symbols_.
 */
#include "panel.h"

#include <elf.h>

#include <atomic>
#include <iostream>

namespace sim {

namespace {

// Shared by all panels. Each use loads it once into a local, so the null test and the call see the
// same pointer even if setWatcher() runs in between.
std::atomic<Panel::Watcher*> g_watcher{nullptr};

}  // namespace

void Panel::setWatcher(Watcher* watcher) { g_watcher = watcher; }

Panel::Panel(const PanelOptions& options) : options_(options)
{
    if (options.image.empty()) throw Error("no image given");
    try {
        image_ = std::make_unique<elf::File>(options.image);
    } catch (const elf::Error& e) {
        throw Error(e.what());
    }
    if (image_->machine() != EM_ARM || image_->type() != ET_EXEC)
        throw Error(options.image + ": not an ARM executable");
    // The first symbol of a name wins; later duplicates, such as file-local ones from other
    // sources, cannot be reached by name.
    for (const elf::Symbol& s : image_->symbols())
        if (symbols_.count(s.name) == 0) symbols_.emplace(s.name, s);

    serial_ = std::make_unique<SerialPorts>(options.log ? options.log : logTo(std::cerr));
    for (const auto& [port, device] : options.serial) serial_->setDevice(port, device);
    for (const auto& [port, peer] : options.peers) serial_->setPeer(port, peer);
    serial_->setTimeouts(options.responseTimeoutNs, options.byteTimeoutNs);
    serial_->setTrace(options.trace, [this] { return machine_.now(); });
    serial_->keepFrames(options.keepSerialFrames);
    try {
        flash_ = std::make_unique<UserFlash>(options.flashFile, options.flashFileLater);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }

    load();
    machine_.setVectorTable(kCodeBase);
    machine_.setSymbolizer([this](uint32_t address) { return functionAt(address); });
    try {
        // The lookup returns nullopt for a missing name where symbol() would throw. The resident
        // keeps references to the machine, ports and flash, so it is declared after them in the
        // class and destroyed first.
        resident_ = std::make_unique<Resident>(machine_, *serial_, *flash_, [this](const std::string& name) {
            auto it = symbols_.find(name);
            return it == symbols_.end() ? std::nullopt : std::optional<uint32_t>(it->second.value);
        });
    } catch (const std::runtime_error& e) {
        throw Error(options.image + ": " + e.what());
    }
    stateOwner_ = machine_.addStatePart("panel", state_);
    if (Watcher* w = g_watcher) w->made(*this);
}

Panel::~Panel()
{
    // The watcher is told first, while every part of the panel still exists.
    if (Watcher* w = g_watcher) w->ending(*this);
    machine_.removeStatePart(stateOwner_);
}

void Panel::load()
{
    machine_.map(kCodeBase, kCodeSize, MEM_READ | MEM_EXEC);
    machine_.map(kDataBase, kDataSize, MEM_READ | MEM_WRITE);
    machine_.addStateRegion(kDataBase, kDataSize);
    bool vectors = false;
    for (const elf::Segment& seg : image_->segments()) {
        if (seg.type != PT_LOAD || seg.fileSize == 0) continue;
        // The image as loaded: each segment at its load address (the data's
        // load copy behind the code); ResetISR copies the data into place.
        const uint32_t at = seg.physicalAddress;
        // Comparing against the room left, not an end address, means no sum can wrap. At
        // 0x607FFF00 the offset is 0x7FFF00, so 0x100 bytes remain of the 8 MiB and a segment of
        // 0x101 is refused.
        if (at < kCodeBase || at - kCodeBase > kCodeSize || seg.fileSize > kCodeSize - (at - kCodeBase))
            throw Error(options_.image + ": segment at " + hex(at) + " lies outside the code region " +
                        hex(kCodeBase) + "+" + hex(kCodeSize));
        machine_.write(at, seg.bytes.data(), seg.bytes.size());
        // Both addresses go into the hash, each step seeded with the last, so equal bytes placed
        // elsewhere or segments in another order give a different image hash.
        const uint32_t where[2] = {at, seg.virtualAddress};
        imageHash_ = hash64(std::span(reinterpret_cast<const uint8_t*>(where), sizeof where), imageHash_);
        imageHash_ = hash64(seg.bytes, imageHash_);
        if (at == kCodeBase) vectors = true;
        if (seg.virtualAddress == kDataBase) {
            // The memory size counts here, not the file size, since zero-initialised data takes
            // room without being in the file.
            if (seg.memorySize > kDataSize)
                throw Error(options_.image + ": data region of " + std::to_string(seg.memorySize) +
                            " bytes exceeds " + std::to_string(kDataSize));
            initialData_ = seg.bytes;
        }
    }
    if (!vectors) throw Error(options_.image + ": nothing is loaded at " + hex(kCodeBase) + " (no vector table)");
}

uint32_t Panel::symbol(const std::string& name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end()) throw Error(options_.image + ": no symbol " + name);
    return it->second.value;
}

uint32_t Panel::symbolSize(const std::string& name) const
{
    // Called for its throw, so that at() below cannot miss.
    symbol(name);
    return symbols_.at(name).size;
}

std::string Panel::functionAt(uint32_t address) const { return image_->functionAt(address); }

uint32_t Panel::call(const std::string& function, std::initializer_list<uint32_t> args)
{
    return machine_.call(symbol(function), args);
}

uint32_t Panel::read32(const std::string& variable, uint32_t offset) const
{
    return machine_.read32(symbol(variable) + offset);
}

uint16_t Panel::read16(const std::string& variable, uint32_t offset) const
{
    return machine_.read16(symbol(variable) + offset);
}

uint8_t Panel::read8(const std::string& variable, uint32_t offset) const
{
    return machine_.read8(symbol(variable) + offset);
}

std::vector<uint8_t> Panel::readBytes(const std::string& variable) const
{
    std::vector<uint8_t> bytes(symbolSize(variable));
    machine_.read(symbol(variable), bytes.data(), bytes.size());
    return bytes;
}

void Panel::write32(const std::string& variable, uint32_t value, uint32_t offset)
{
    machine_.write32(symbol(variable) + offset, value);
}

void Panel::boot()
{
    if (!booted_) {
        // Paints only below the current stack pointer, leaving what is already on the stack alone.
        // With sp at the top of a 64 KiB stack that is 16384 words. A second boot does not
        // repaint, so the high-water mark spans all boots.
        const uint32_t base = kMainStackTop - kMainStackSize;
        const uint32_t sp = machine_.reg(CpuReg::Sp) & ~3u;
        if (sp > base && sp <= kMainStackTop) {
            const std::vector<uint32_t> paint((sp - base) / 4, kStackPaint);
            machine_.write(base, paint.data(), paint.size() * 4);
        }
    }
    machine_.write32(kServiceTablePointer, resident_->tableAddress());
    if (!ticking_) {
        machine_.startSysTick(kTickPeriodNs);
        ticking_ = true;
    }
    machine_.call(machine_.read32(kCodeBase + 4));
    booted_ = true;
    // The complement never equals the current count, so the next runFor() starts with a drain even
    // when no tick has passed.
    drainedAt_ = ~machine_.ticks();
}

uint32_t Panel::stackHighWater() const
{
    const uint32_t base = kMainStackTop - kMainStackSize;
    std::vector<uint32_t> words(kMainStackSize / 4);
    machine_.read(base, words.data(), words.size() * 4);
    // The stack grows down, so unbroken paint from the base up is what was never reached. With
    // 16000 of 16384 words intact, 65536 - 64000 = 1536 bytes were used.
    size_t untouched = 0;
    while (untouched < words.size() && words[untouched] == kStackPaint) ++untouched;
    return kMainStackSize - static_cast<uint32_t>(4 * untouched);
}

uint32_t Panel::drainSlot()
{
    if (drainSlot_ == 0) drainSlot_ = symbol("WidgetMessageQueueProcess");
    return drainSlot_;
}

void Panel::drainQueue()
{
    // Only the slot's address is cached; the pointer in it is read for each drain, so a rebinding
    // by the image counts from the next one.
    const uint32_t slot = machine_.read32(drainSlot());
    if (slot == 0) machine_.fatal(Fatal::Kind::NullCall, "the WidgetMessageQueueProcess slot is null");
    machine_.call(slot);
}

void Panel::runFor(uint64_t ns)
{
    const uint64_t end = machine_.now() + ns;
    // The machine makes the loop's ticks inside the engine while it can.
    Machine::IdleLoop loop;
    loop.endNs = end;
    loop.periodNs = kTickPeriodNs;
    loop.drainedAt = &drainedAt_;
    // The machine holds a pointer to the local loop, so it must be detached on every way out,
    // early returns and exceptions included.
    struct Ends {
        Machine& m;
        ~Ends() { m.setIdleLoop(nullptr); }
    } ends{machine_};
    machine_.setIdleLoop(&loop);
    while (machine_.now() < end) {
        // The loop drains once after every tick (and the boot), however
        // its time is cut up.
        if (drainedAt_ != machine_.ticks()) {
            // Recorded before the drain: a tick that arrives during it leaves the counts unequal
            // and brings another drain on the next pass.
            drainedAt_ = machine_.ticks();
            loop.drainSlot = drainSlot();
            loop.inDrain = true;
            drainQueue();
            loop.inDrain = false;
            if (std::exchange(loop.stoppedAfterTick, false)) {
                // It stopped after a tick's handler: that tick's idle ends here.
                machine_.idleUntil(loop.tickAt);
                if (machine_.takeYield()) return;
                continue;
            }
        }
        // The next multiple of the period strictly after now: 25 ms gives 30, and exactly 30 gives
        // 40. Capped at the end, a 5 ms run stops mid-period, and the following run finds the
        // count unchanged and does not drain again.
        const uint64_t next = (machine_.now() / kTickPeriodNs + 1) * kTickPeriodNs;
        machine_.idleUntil(std::min(next, end));
        if (machine_.takeYield()) return;
    }
}

}  // namespace sim
