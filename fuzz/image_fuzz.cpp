#include "image_fuzz.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "gdb/machine_target.h"
#include "net/address.h"
#include "report.h"
#include "run_control.h"

// libFuzzer's extra coverage counters: one per hashed edge between two
// blocks of the image, cleared by libFuzzer before every input.
__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t imageEdges[1 << 14];

// The emulated panel keeps memory from one input to the next (its event
// queue, translated code): libFuzzer would take each input for a leak and
// scan the heap after it.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace imagefuzz {

namespace {

constexpr uint32_t kEdgeMask = sizeof imageEdges - 1;
constexpr uint32_t kQueuedMessageBytes = 20;

// The emulator's own fatal states, by name, for the first line of a report.
const char* kindName(sim::Fatal::Kind kind)
{
    switch (kind) {
    case sim::Fatal::Kind::StuckInHandler: return "stuck in a fault handler";
    case sim::Fatal::Kind::StuckInLoop: return "thread code stuck branching to itself";
    case sim::Fatal::Kind::UnmappedAccess: return "access outside mapped memory";
    case sim::Fatal::Kind::ProtectedAccess: return "store into read-only memory (code or resident area) or fetch from data";
    case sim::Fatal::Kind::NullCall: return "call through a null slot";
    case sim::Fatal::Kind::BadVector: return "exception through a bad vector";
    case sim::Fatal::Kind::BadExceptionReturn: return "bad exception return";
    case sim::Fatal::Kind::Peripheral: return "a peripheral model failed";
    }
    return "fatal state";
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool quiet()
{
    const char* value = std::getenv("PANEL_FUZZ_QUIET");
    return value == nullptr || std::string(value) != "0";
}

}  // namespace

uint16_t modbusCrc(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// Edges between consecutive blocks of the image's code region into the
// counters, and every block start into a bitmap of the code for the
// coverage figure. An exception's handler continues the chain: its entry
// is an edge from the block it interrupted.
class ImageFuzz::Coverage : public sim::Machine::Observer {
public:
    Coverage(uint32_t codeEnd) : codeEnd_(codeEnd), reached_((codeEnd - sim::kCodeBase) / 2 + 1, 0) {}

    void blockStarted(uint32_t address, uint32_t) override
    {
        if (!on || address < sim::kCodeBase || address >= codeEnd_) return;
        const uint32_t here = (address * 2654435761u) >> 16;
        ++imageEdges[(here ^ previous_) & kEdgeMask];
        previous_ = here >> 1;
        reached_[(address - sim::kCodeBase) / 2] = 1;
    }
    void blockCut(uint32_t) override {}
    void exceptionEntered(unsigned) override {}
    void exceptionReturned(unsigned) override {}

    void startInput() { previous_ = 0; }

    void writeReached(const std::string& path) const
    {
        std::ofstream out(path);
        for (size_t i = 0; i < reached_.size(); ++i)
            if (reached_[i]) out << hex(sim::kCodeBase + static_cast<uint32_t>(2 * i)) << '\n';
    }

    bool on = false;

private:
    uint32_t codeEnd_;
    uint32_t previous_ = 0;
    std::vector<uint8_t> reached_;  // bytes: a store at every block, not a bit's read and write
};

namespace {

ImageFuzz* reporting = nullptr;
std::string blocksFile;
bool timing = false;

void writeBlocksAtExit();

}  // namespace

ImageFuzz::ImageFuzz(const std::string& defaultImage)
{
    const char* chosen = std::getenv("PANEL_FUZZ_IMAGE");
    image_ = chosen != nullptr && *chosen != '\0' ? chosen : defaultImage;
    sim::PanelOptions options;
    options.image = image_;
    // The serial timeouts of the soak: a reply that does not come costs the
    // image 50 ms of ticks instead of 500.
    options.responseTimeoutNs = 50 * sim::kNsPerMs;
    options.byteTimeoutNs = 50 * sim::kNsPerMs;
    // COM1 on a pseudo-terminal that nobody answers, so that the image's
    // uart_Open succeeds as on the panel; the targets answer its exchanges.
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty >= 0 && grantpt(pty) == 0 && unlockpt(pty) == 0) options.serial[1] = ptsname(pty);
    if (quiet()) options.log = [](const std::string&) {};
    try {
        panel_ = std::make_unique<sim::Panel>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image fuzz: %s\n", e.what());
        std::exit(1);
    }

    uint32_t codeEnd = sim::kCodeBase;
    for (const elf::Segment& s : panel_->image().segments())
        if (s.type == PT_LOAD && s.physicalAddress >= sim::kCodeBase &&
            s.physicalAddress - sim::kCodeBase < sim::kCodeSize)
            codeEnd = std::max(codeEnd, s.physicalAddress + s.fileSize);
    coverage_ = std::make_unique<Coverage>(codeEnd);
    machine().setObserver(coverage_.get());

    try {
        const std::filesystem::path path(image_);
        const stack::Graph graph = stack::readGraph(path.parent_path(), path.stem().string());
        worstStack_ = stack::summarize(graph, {}, nullptr).total();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image fuzz: no worst stack for %s (%s): the stack is checked only against its base\n",
                     image_.c_str(), e.what());
    }

    queueRead_ = panel_->symbol("g_ulMQRead");
    queueWrite_ = panel_->symbol("g_ulMQWrite");
    queueMutex_ = panel_->symbol("g_ucMQMutex");
    queue_ = panel_->symbol("g_pMQ");
    queueEntries_ = panel_->symbolSize("g_pMQ") / kQueuedMessageBytes;

    if (const char* gdb = std::getenv("PANEL_FUZZ_GDB"); gdb != nullptr && *gdb != '\0') gdb_ = gdb;
    if (const char* path = std::getenv("PANEL_FUZZ_BLOCKS"); path != nullptr && *path != '\0') blocksFile = path;
    if (const char* on = std::getenv("PANEL_FUZZ_TIMES"); on != nullptr && std::string(on) == "1") timing = true;
    if (!blocksFile.empty() || timing) {
        reporting = this;
        std::atexit(writeBlocksAtExit);
    }
}

ImageFuzz::~ImageFuzz()
{
    if (reporting == this) reporting = nullptr;
    machine().setObserver(nullptr);
}

namespace {

void writeBlocksAtExit()
{
    if (reporting == nullptr) return;
    if (!blocksFile.empty()) reporting->writeReachedBlocks(blocksFile);
    if (timing) reporting->printTimes();
}

}  // namespace

void ImageFuzz::countCoverage(bool on) { coverage_->on = on; }

void ImageFuzz::writeReachedBlocks(const std::string& path) const { coverage_->writeReached(path); }

void ImageFuzz::boot()
{
    try {
        panel_->boot();
    } catch (const sim::Fatal& f) {
        finding(std::string("boot: ") + kindName(f.kind) + "\n" + f.what());
    }
    drainedAt_ = ~machine().ticks();
    // The stack that stack-report allows, from where the image is entered,
    // and the frame that the core stacks on the interrupt's entry (eight
    // words, and one of alignment), which no function's stack usage holds.
    const uint32_t entry = machine().reg(sim::CpuReg::Sp);
    constexpr uint32_t kExceptionFrame = 8 * 4 + 4;
    stackLimit_ = worstStack_ != 0 ? entry - worstStack_ - kExceptionFrame : sim::kMainStackTop - sim::kMainStackSize;
}

void ImageFuzz::takeSnapshot()
{
    snapshot_ = panel_->snapshot();
    snapshotDrainedAt_ = drainedAt_;
}

void ImageFuzz::restore()
{
    const auto start = std::chrono::steady_clock::now();
    ranTo_ = machine().instructions();
    if (watchdog_ != 0) machine().cancel(watchdog_);
    watchdog_ = 0;
    hung_ = false;
    panel_->restore(snapshot_);
    drainedAt_ = snapshotDrainedAt_;
    coverage_->startInput();
    const auto end = std::chrono::steady_clock::now();
    if (restores_ > 0) {
        runNs_ += static_cast<uint64_t>(std::chrono::nanoseconds(start - restoredAt_).count());
        runInstructions_ += ranTo_ - snapshot_.instructions();
    }
    restoreNs_ += static_cast<uint64_t>(std::chrono::nanoseconds(end - start).count());
    restoredAt_ = end;
    ++restores_;
}

void ImageFuzz::printTimes() const
{
    if (restores_ < 2) return;
    std::fprintf(stderr, "image fuzz: %llu restores, %.1f us each; %.1f us and %.0f instructions a run after one\n",
                 static_cast<unsigned long long>(restores_), 1e-3 * double(restoreNs_) / double(restores_),
                 1e-3 * double(runNs_) / double(restores_ - 1), double(runInstructions_) / double(restores_ - 1));
    std::fprintf(stderr, "image fuzz: the last input's stack %u bytes deep, of the %u that stack-report allows\n",
                 panel_->stackHighWater(), sim::kMainStackTop - stackLimit_);
}

void ImageFuzz::drain()
{
    drainStart_ = machine().instructions();
    // Every 10 ms of virtual time in one drain: has the image run too long?
    // Time that passes in a service (a serial exchange) does not count.
    std::function<void()> check = [this, &check] {
        if (machine().instructions() - drainStart_ > kHangInstructions) {
            hung_ = true;
            machine().fatal(sim::Fatal::Kind::StuckInLoop, "the message loop is not back at idle");
        }
        watchdog_ = machine().scheduleOutsideState(10 * sim::kNsPerMs, check);
    };
    watchdog_ = machine().scheduleOutsideState(10 * sim::kNsPerMs, check);
    panel_->drainQueue();
    machine().cancel(watchdog_);
    watchdog_ = 0;
}

void ImageFuzz::runUntil(uint64_t endNs, const std::function<bool()>& done)
{
    if (!gdb_.empty() && coverage_->on) {
        runUnderGdb(endNs);
        return;
    }
    try {
        while (machine().now() < endNs) {
            if (drainedAt_ != machine().ticks()) {
                drainedAt_ = machine().ticks();
                drain();
                checkAtIdle();
                if (done && done()) return;
            }
            const uint64_t next = (machine().now() / sim::kTickPeriodNs + 1) * sim::kTickPeriodNs;
            machine().idleUntil(std::min(next, endNs));
        }
        checkAtIdle();
    } catch (const sim::Fatal& f) {
        if (hung_)
            finding("hang: the message loop is not back at idle after " + std::to_string(kHangInstructions) +
                    " instructions of one drain\n" + f.what());
        finding(std::string(kindName(f.kind)) + "\n" + f.what());
    } catch (const std::exception& e) {
        finding(std::string("the emulated panel stopped: ") + e.what());
    }
}

// A replay for GDB: the same input through the run control, halted before
// its first instruction until GDB continues; a fatal state stays for GDB to
// examine until it lets go.
void ImageFuzz::runUnderGdb(uint64_t endNs)
{
    std::string why;
    const auto address = net::parseListenAddress(gdb_, &why);
    if (!address) {
        std::fprintf(stderr, "image fuzz: PANEL_FUZZ_GDB=%s: %s\n", gdb_.c_str(), why.c_str());
        std::exit(2);
    }
    sim::RunControl control(*panel_);
    std::unique_ptr<gdb::MachineTarget> target;
    try {
        target = std::make_unique<gdb::MachineTarget>(control, address->host, address->port, [](const std::string& line) {
            std::fprintf(stderr, "image fuzz: gdb: %s\n", line.c_str());
        });
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "image fuzz: PANEL_FUZZ_GDB=%s: %s\n", gdb_.c_str(), e.what());
        std::exit(2);
    }
    std::fprintf(stderr, "image fuzz: waiting for GDB on %s: gdb-multiarch %s -ex 'target remote %s'\n",
                 target->server().address().c_str(), image_.c_str(), target->server().address().c_str());
    target->haltAtStart();
    control.resume();
    const sim::RunEnd end = control.serve(endNs);
    if (end.why == sim::RunState::Why::Fatal) {
        std::fprintf(stderr, "image fuzz: fatal: %s\n", end.report.c_str());
        control.serveEnded([&] { return !target->examining(); });
    }
    target->exited(end.why == sim::RunState::Why::Fatal ? 1 : 0);
}

void ImageFuzz::checkAtIdle()
{
    checkStack();
    const uint32_t read = machine().read32(queueRead_);
    const uint32_t write = machine().read32(queueWrite_);
    const uint8_t mutex = machine().read8(queueMutex_);
    if (read >= queueEntries_ || write >= queueEntries_)
        finding("message queue: read index " + std::to_string(read) + ", write index " + std::to_string(write) +
                " of " + std::to_string(queueEntries_) + " entries");
    if (mutex != 0) finding("message queue: its mutex is held at idle");
    for (uint32_t i = read; i != write; i = (i + 1) % queueEntries_) {
        // QueuedMessage: flags, widget, message, two parameters.
        if (machine().read32(queue_ + kQueuedMessageBytes * i + 4) == 0)
            finding("message queue: entry " + std::to_string(i) + " is queued for no widget");
    }
}

void ImageFuzz::checkStack()
{
    // The paint below the deepest point that stack-report allows must be
    // untouched: a band of it is read, since a frame may leave a few words
    // unwritten.
    if (stackLimit_ <= sim::kMainStackTop - sim::kMainStackSize + 64) return;
    uint32_t band[16];
    machine().read(stackLimit_ - sizeof band, band, sizeof band);
    for (uint32_t word : band)
        if (word != sim::kStackPaint)
            finding("stack deeper than stack-report's worst case of " + std::to_string(worstStack_) +
                    " bytes: high-water mark " + std::to_string(panel_->stackHighWater()) + " bytes below " +
                    hex(sim::kMainStackTop) + ", limit " + hex(stackLimit_));
}

void ImageFuzz::finding(const std::string& what)
{
    std::fprintf(stderr,
                 "==image fuzz== finding in %s at virtual time %llu us:\n%s\n"
                 "==image fuzz== replay: the fuzz program on the crash file it saved (PANEL_FUZZ_IMAGE=%s)\n",
                 image_.c_str(), static_cast<unsigned long long>(machine().now() / 1000), what.c_str(),
                 image_.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace imagefuzz
