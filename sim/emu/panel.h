// The emulated panel: the panel_app image loaded into a Machine, with the
// simulated resident firmware around it. What tests on the real image and
// panel-sim use.
//
//   sim::Panel panel(PANEL_APP_ELF);
//   panel.boot();                      // table address at 0x182C, ResetISR called and returned
//   panel.runFor(sim::kNsPerSecond);   // the resident firmware's message loop, ticks at 100 Hz
//   panel.read32("g_TimerTicksCount");
//   panel.call("hmi_ShowPanelLed", {0});
//
// Memory: the resident area 0x1000-0x2FFF (the table pointer at 0x182C, the
// service table, the display records; read-only to the image), the trap page
// at 0x3000, the image's code region (8 MiB at 0x60000000, read-only), its
// data region (64 KiB at 0x60800000) and the resident firmware's 64 KiB
// stack below 0x20010000, on which the image is entered.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"
#include "framebuffer.h"
#include "log_sink.h"
#include "machine.h"
#include "panel/image_layout.h"
#include "resident.h"
#include "serial.h"
#include "snapshot.h"
#include "user_flash.h"

namespace sim {

class Journal;

constexpr uint32_t kCodeBase = IMAGE_CODE_BASE;
constexpr uint32_t kCodeSize = 8 * 1024 * 1024;
constexpr uint32_t kDataBase = IMAGE_DATA_BASE;
constexpr uint32_t kDataSize = 64 * 1024;
constexpr uint64_t kTickPeriodNs = 10 * kNsPerMs;
constexpr uint32_t kStackPaint = 0x5AC3A55Cu;

// Bad input (image, options, devices): the message names what is wrong.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PanelOptions {
    std::string image;                          // panel_app.elf
    std::map<unsigned, std::string> serial;     // COMn -> host device
    std::map<unsigned, std::shared_ptr<SerialPeer>> peers;  // COMn -> in-process peer (wins over a device)
    std::string flashFile;                      // "" = user flash in memory only
    bool flashFileLater = false;                // only checked until keepFlashFile()
    uint64_t responseTimeoutNs = 500 * kNsPerMs;
    uint64_t byteTimeoutNs = 500 * kNsPerMs;
    std::ostream* trace = nullptr;              // serial frames in hex
    bool keepSerialFrames = false;              // serial().frames() holds every frame
    Log log;                                    // messages; standard error when empty
};

class Panel {
public:
    // Loads the image; throws Error when it is missing or not a panel image.
    explicit Panel(const PanelOptions& options);
    explicit Panel(const std::string& image) : Panel(optionsFor(image)) {}
    ~Panel();

    // Sees every panel of the program from when it has loaded its image
    // (before it boots) until it goes: for a test harness that watches the
    // panels of its tests (coverage). One at a time, null for none; it must
    // not throw.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual void made(Panel& panel) = 0;
        virtual void ending(Panel& panel) = 0;
    };
    static void setWatcher(Watcher* watcher);

    Machine& machine() { return machine_; }
    Resident& resident() { return *resident_; }
    SerialPorts& serial() { return *serial_; }
    UserFlash& flash() { return *flash_; }
    const elf::File& image() const { return *image_; }
    Framebuffer& screen() { return resident_->screen(); }
    // The journal of the inputs from outside (journal.h), which the front
    // ends tell of what they do to the panel; null for none.
    Journal* journal() const { return journal_; }
    // Where the panel's messages go (empty: standard error).
    const Log& log() const { return options_.log; }
    void setJournal(Journal* journal)
    {
        journal_ = journal;
        serial_->setJournal(journal);
    }

    // Address of an image symbol (Thumb bit as in the symbol table); throws Error.
    uint32_t symbol(const std::string& name) const;
    uint32_t symbolSize(const std::string& name) const;
    // The image function holding `address`, or "".
    std::string functionAt(uint32_t address) const;

    // Calls an image function by name, with up to any number of arguments.
    uint32_t call(const std::string& function, std::initializer_list<uint32_t> args = {});

    // Image variables by name, at a byte offset.
    uint32_t read32(const std::string& variable, uint32_t offset = 0) const;
    uint16_t read16(const std::string& variable, uint32_t offset = 0) const;
    uint8_t read8(const std::string& variable, uint32_t offset = 0) const;
    std::vector<uint8_t> readBytes(const std::string& variable) const;
    void write32(const std::string& variable, uint32_t value, uint32_t offset = 0);

    // The initial contents of the data region as the image file holds them.
    const std::vector<uint8_t>& initialData() const { return initialData_; }

    // Stores the table address at 0x182C, starts SysTick (first boot only)
    // and calls the reset entry named by vector word 1 until it returns.
    void boot();
    bool booted() const { return booted_; }
    // The stack the image runs on (the resident firmware's, below
    // kMainStackTop) is painted with kStackPaint by boot(): how many bytes
    // below its top the image has used since, exception frames included.
    uint32_t stackHighWater() const;
    // The resident firmware's message loop for `ns` of virtual time: drains
    // the queue through the bound WidgetMessageQueueProcess slot after boot
    // and after every tick, idle in between. Two runs of 5 ms and one of
    // 10 ms run the same instructions.
    void runFor(uint64_t ns);
    // One drain through the bound slot.
    void drainQueue();

    // Snapshots (snapshot.cpp, what they hold in snapshot.h). Taken only at
    // rest (Machine::whyNotAtRest: after boot(), between runFor() calls),
    // restored where nothing is under way (Machine::whyBusy); either throws
    // Error saying why not. snapshot() also refuses an event queue that it
    // cannot describe; restore() a snapshot of another image, or one whose
    // parts this panel does not have (board devices made for one and not
    // the other), having changed nothing. A run after restore() is the run
    // after the snapshot, to the instruction.
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);
    // Of the image's loadable bytes and their addresses.
    uint64_t imageHash() const { return imageHash_; }

private:
    static PanelOptions optionsFor(const std::string& image)
    {
        PanelOptions o;
        o.image = image;
        return o;
    }
    void load();

    PanelOptions options_;
    std::unique_ptr<elf::File> image_;
    Machine machine_;
    std::unique_ptr<SerialPorts> serial_;
    std::unique_ptr<UserFlash> flash_;
    std::unique_ptr<Resident> resident_;
    std::vector<uint8_t> initialData_;
    std::map<std::string, elf::Symbol> symbols_;
    bool booted_ = false;
    uint32_t drainSlot_ = 0;  // address of the WidgetMessageQueueProcess slot
    uint32_t drainSlot();
    bool ticking_ = false;
    uint64_t drainedAt_ = 0;  // the tick count at the last drain; another one after boot
    uint64_t imageHash_ = 0;
    // The panel's own state part (snapshot.cpp): the message loop, the
    // resident firmware, the serial ports, the user flash.
    struct State : StatePart {
        explicit State(Panel& p) : panel(p) {}
        void saveState(StateWriter& out) const override;
        std::function<void()> loadState(StateReader& in) override;
        Panel& panel;
    };
    State state_{*this};
    uint32_t stateOwner_ = 0;
    Journal* journal_ = nullptr;
};

}  // namespace sim
