// Snapshots of the real images in the emulated panel: the run after a
// restore, into the same panel or a fresh one through a state file, is the
// run after the snapshot (serial trace, log, screen, counts, memory); and
// what a restore or a state file refuses.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_devices.h"
#include "panel.h"
#include "panel/registers/i2c.h"
#include "temp_folder.h"

namespace {

// Checks that a panel's run can be repeated from a saved state. A rig joins a panel with its board
// devices and keeps what they print; its outcome gathers output, memory and counters into one
// comparable value. The central helper takes a snapshot, lets the rig run on, then repeats the
// same work after a restore into that panel and after a restore from a file into a new one. The
// remaining tests provoke refusals and compare the error text, and check that a refused restore
// left the panels unchanged.
constexpr uint64_t kMs = sim::kNsPerMs;

// A panel with its board devices, its trace and its log kept.
struct Rig {
    // The options point at this object's own streams, so a rig must stay at its address while its
    // panel lives. Rigs made by a factory are therefore handed around by unique_ptr.
    explicit Rig(const std::string& image, const std::string& com1 = "")
    {
        options.image = image;
        options.trace = &trace;
        options.log = sim::logTo(log);
        if (!com1.empty()) options.serial[1] = com1;
        // A silent peer gives up soon, so that the runs stay short.
        options.responseTimeoutNs = options.byteTimeoutNs = 20 * kMs;
        panel = std::make_unique<sim::Panel>(options);
        // The devices attach to an existing panel, so they come second.
        board = std::make_unique<sim::BoardDevices>(*panel);
    }
    sim::Machine& machine() { return panel->machine(); }

    // Members are destroyed in reverse order: first the board, then the panel it refers to, and
    // last the streams the panel writes to. Moving these declarations would break that.
    std::ostringstream trace, log;
    sim::PanelOptions options;
    std::unique_ptr<sim::Panel> panel;
    std::unique_ptr<sim::BoardDevices> board;
};

// What a run shows from where it started: everything that must repeat.
struct Outcome {
    std::string trace, log;
    std::vector<uint16_t> screen;
    std::vector<uint8_t> data;
    uint64_t now = 0, instructions = 0, ticks = 0, conversions = 0, presses = 0, releases = 0, i2cActions = 0;
    std::map<std::string, uint64_t> counts;
    size_t calls = 0;
    uint32_t stack = 0;
    // The defaulted comparison takes in every member, so a newly added one is compared without
    // further work, provided outcomeOf() fills it.
    bool operator==(const Outcome&) const = default;
};

// The two strings hold what was printed since they were last cleared, whereas the counters and the
// time run on from the boot. Outcomes can thus agree only if a restore also puts the counters
// back.
Outcome outcomeOf(Rig& rig)
{
    Outcome r;
    r.trace = rig.trace.str();
    r.log = rig.log.str();
    r.screen = rig.panel->screen().pixels();
    // read() fills existing storage, so the vector gets its full size first.
    r.data.resize(sim::kDataSize);
    rig.machine().read(sim::kDataBase, r.data.data(), r.data.size());
    r.now = rig.machine().now();
    r.instructions = rig.machine().instructions();
    r.ticks = rig.machine().ticks();
    r.conversions = rig.board->touch.conversions();
    r.presses = rig.board->touch.presses();
    r.releases = rig.board->touch.releases();
    r.i2cActions = rig.board->i2c.actions();
    r.counts = rig.panel->resident().counts();
    r.calls = rig.panel->resident().calls().size();
    r.stack = rig.panel->stackHighWater();
    return r;
}

// Runs `run` from the snapshot three times: on in the panel that took it,
// again after a restore into it, and in a fresh panel restored from the
// state file; the three must agree. Returns the first; `restoreLog` gets
// what the restore into the same panel logged.
template <typename Work>
Outcome sameRunThreeTimes(Rig& rig, const std::function<std::unique_ptr<Rig>()>& fresh, Work run,
                      std::string* restoreLog = nullptr)
{
    // Taken before the first run, as this is the common starting point of all three. The file is
    // written now too, so nothing the later runs do can reach it.
    const sim::Snapshot snapshot = rig.panel->snapshot();
    test::TempFolder folder;
    snapshot.save(folder.file("panel.state"));
    const auto clear = [](Rig& r) {
        r.trace.str("");
        r.log.str("");
    };

    clear(rig);
    run(rig);
    const Outcome first = outcomeOf(rig);

    // Cleared before the restore so that `restoreLog` receives the restore's own messages alone,
    // and cleared again after it so that those messages do not count as a difference between the
    // runs.
    clear(rig);
    rig.panel->restore(snapshot);
    if (restoreLog != nullptr) *restoreLog = rig.log.str();
    clear(rig);
    run(rig);
    EXPECT_TRUE(outcomeOf(rig) == first) << "restored into the panel that took it";
    // Trace and instruction count are already part of the comparison above. Compared separately,
    // they show both values on a failure, where the boolean check shows only its message.
    EXPECT_EQ(rig.trace.str(), first.trace);
    EXPECT_EQ(rig.machine().instructions(), first.instructions);

    // The factory builds the rig without booting it: the booted state comes entirely from the
    // file.
    const std::unique_ptr<Rig> other = fresh();
    other->panel->restore(sim::Snapshot::load(folder.file("panel.state")));
    clear(*other);
    run(*other);
    EXPECT_TRUE(outcomeOf(*other) == first) << "restored from the file into a fresh panel";
    EXPECT_EQ(other->trace.str(), first.trace);
    EXPECT_EQ(other->machine().instructions(), first.instructions);
    return first;
}

// Returns a text even when nothing was thrown, so a missing refusal fails the comparison with the
// expected message. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const sim::Error& e) {
        return e.what();
    }
    return "no error";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The modulo term takes off the part of the tick period already elapsed, so the run stops on a
// tick. With a 10 ms period, a boot that ended at 3 ms would be followed by 1497 ms and stop at
// 1500 ms.
TEST(Snapshot, MonitorWithItsPortUnconnectedRunsOnAsIfNeverRestored)
{
    Rig rig(PANEL_APP_ELF);
    rig.panel->boot();
    // Up to a tick: the drain after it is the first thing the run after the snapshot does.
    rig.panel->runFor(1500 * kMs - rig.machine().now() % sim::kTickPeriodNs);
    const uint64_t at = rig.machine().now();
    const Outcome run = sameRunThreeTimes(rig, [] { return std::make_unique<Rig>(PANEL_APP_ELF); },
                                          [](Rig& r) { r.panel->runFor(2500 * kMs); });
    EXPECT_EQ(run.now, at + 2500 * kMs);
    EXPECT_GT(run.counts.at("hmi_ShowPanelLed"), 0u);
}

TEST(Snapshot, MonitorAgainstASilentPeerRepeatsItsTraceAndSaysWhatTheRestoreDropped)
{
    // Both ends of the pseudo-terminal stay open for the whole test, so the device named here can
    // be opened by each rig. Nothing writes to the master, which makes the peer silent.
    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Rig rig(PANEL_APP_ELF, name);
    rig.panel->boot();
    rig.panel->runFor(1200 * kMs);
    // The request must be in the trace before the snapshot; otherwise the test would not start
    // from a port already in use.
    ASSERT_TRUE(has(rig.trace.str(), "COM1 > 01 04")) << rig.trace.str();
    std::string restoreLog;
    const Outcome run = sameRunThreeTimes(rig, [&] { return std::make_unique<Rig>(PANEL_APP_ELF, name); },
                                      [](Rig& r) { r.panel->runFor(1100 * kMs); }, &restoreLog);
    EXPECT_TRUE(has(run.trace, "COM1 <  (response timeout, 0 of 19 bytes)")) << run.trace;
    // Compared as a whole, so the restore may log this line and no other.
    EXPECT_EQ(restoreLog, std::string("restore: COM1 is on the host device ") + name +
                              ", outside the snapshot: bytes in flight to or from it are dropped\n");
    close(master);
    close(slave);
}

TEST(Snapshot, TouchDemoBeingTouchedAcrossTheSnapshotRunsOnAsIfNeverRestored)
{
    Rig rig(PANEL_TOUCH_DEMO_ELF);
    rig.panel->boot();
    std::istringstream text("0 press 100 100\n60 press 150 150\n120 press 200 120\n180 release\n"
                            "300 press 285 62\n420 release\n");
    const sim::TouchScript script = sim::parseTouchScript(text, "script");
    // Only this rig is given the script. The fresh one has to get the touches still to come from
    // the snapshot.
    rig.board->start(&script);
    rig.panel->runFor(90 * kMs);  // pressed, with drags and releases to come
    ASSERT_TRUE(rig.board->touch.touched());
    const std::vector<uint16_t> before = rig.panel->screen().pixels();
    // The snapshot falls 90 ms into the script, so 500 ms more reach 590 ms, past the last release
    // at 420 ms.
    const Outcome run = sameRunThreeTimes(rig, [] { return std::make_unique<Rig>(PANEL_TOUCH_DEMO_ELF); },
                                      [](Rig& r) { r.panel->runFor(500 * kMs); });
    EXPECT_NE(run.screen, before) << "the touches after the snapshot draw";
    // The script's presses at 0, 60, 120 and 300 ms. The first two happened before the snapshot,
    // so the restored panels reach four only if the count was restored.
    EXPECT_EQ(run.presses, 4u);
    EXPECT_EQ(run.releases, 2u);
    EXPECT_EQ(run.counts.at("hmi_Beep"), 1u);
}

TEST(Snapshot, AnI2CTransferInFlightGoesOnAfterARestore)
{
    Rig rig(PANEL_APP_ELF);
    rig.panel->boot();
    sim::I2CController& i2c = rig.board->i2c;
    // The slave will refuse three polls after the write before it answers, which adds to the
    // actions counted at the end.
    i2c.setBusyAttempts(3);
    // A write of three bytes from register 0x10 on, begun as the image's starters begin one.
    constexpr uint32_t kBuffer = sim::kDataBase + sim::kDataSize - 256;
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    rig.machine().write(kBuffer, data, sizeof data);
    // The image's own variables describe the rest of the transfer and are set before the start
    // command, because the host sends only the pointer byte itself.
    rig.panel->write32("g_pucData", kBuffer);
    rig.panel->write32("g_ulCount", 3);
    rig.panel->write32("g_ulState", 1);
    // The 7-bit address sits above bit 0, and a clear bit 0 means the master writes.
    i2c.write(uint32_t(i2c::Reg::SlaveAddress), 4, sim::I2CController::kSlaveAddress << 1);
    i2c.write(uint32_t(i2c::Reg::Data), 4, 0x10);
    // No stop is requested, so the bus is kept after the pointer byte for the data that follows.
    i2c.write(uint32_t(i2c::Reg::ControlStatus), 4, uint32_t(i2c::Command::Start | i2c::Command::Run));
    rig.machine().idleFor(250'000);  // a bus action under way
    // With all eight actions done there would be nothing in flight, and the test would prove
    // nothing about a restore in mid-transfer.
    ASSERT_LT(i2c.actions(), 8u);
    const Outcome run = sameRunThreeTimes(rig, [] { return std::make_unique<Rig>(PANEL_APP_ELF); },
                                      [](Rig& r) { r.machine().idleFor(20 * kMs); });
    // 1 + 3 + 3 + 1 = 8. The count includes actions from before the snapshot.
    EXPECT_EQ(run.i2cActions, 8u) << "pointer byte, three data bytes, three refused polls and the answered one";
    EXPECT_EQ(std::vector<uint8_t>(i2c.slaveRegisters().begin() + 0x10, i2c.slaveRegisters().begin() + 0x13),
              std::vector<uint8_t>(data, data + 3));
}

TEST(Snapshot, RestoreRefusesAnotherImageAndPartsThisPanelLacksHavingChangedNothing)
{
    Rig demo(PANEL_TOUCH_DEMO_ELF);
    demo.panel->boot();
    const sim::Snapshot ofDemo = demo.panel->snapshot();

    Rig rig(PANEL_APP_ELF);
    rig.panel->boot();
    rig.panel->runFor(300 * kMs);
    const Outcome before = outcomeOf(rig);
    // Only the start of the message is compared, since the hash of the image follows it.
    EXPECT_TRUE(has(errorOf([&] { rig.panel->restore(ofDemo); }), "the state belongs to another image (hash "));
    EXPECT_EQ(errorOf([&] { rig.panel->restore(sim::Snapshot()); }), "cannot restore an empty snapshot");

    const sim::Snapshot withBoard = rig.panel->snapshot();
    std::ostringstream log;
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.log = sim::logTo(log);
    // Same image but no board devices, so the image check passes and the refusal comes from the
    // touch screen's state.
    sim::Panel bare(options);
    EXPECT_EQ(errorOf([&] { bare.restore(withBoard); }),
              "cannot restore: the state: holds the state of the touch screen, which this panel does not have");
    EXPECT_FALSE(bare.booted()) << "nothing restored";
    // Neither the two refused restores nor taking a snapshot may have altered the panel.
    EXPECT_TRUE(outcomeOf(rig) == before);
}

TEST(Snapshot, IsTakenOnlyAtRestAndNeverOfAnEventItCannotDescribe)
{
    Rig rig(PANEL_APP_ELF);
    rig.panel->boot();
    std::string inEvent, inCall;
    // The errors are caught inside the callbacks, so the run goes on and both situations are met
    // in one runFor().
    rig.machine().scheduleOutsideState(kMs, [&] { inEvent = errorOf([&] { rig.panel->snapshot(); }); });
    rig.machine().addBreakpoint(rig.panel->symbol("RAM_WidgetMessageQueueProcess") & ~1u,
                                [&] { inCall = errorOf([&] { rig.panel->snapshot(); }); });
    rig.panel->runFor(20 * kMs);
    EXPECT_EQ(inEvent, "no snapshot now: the panel is not at rest: an event handler runs");
    EXPECT_EQ(inCall, "no snapshot now: the panel is not at rest: the CPU runs (a call into the image is under way)");

    // The panel is at rest again, and no time passes before the next snapshot, so this event is
    // still queued. A bare callback cannot be written to a state, hence the refusal.
    rig.machine().schedule(5 * kMs, [] {});
    EXPECT_TRUE(has(errorOf([&] { rig.panel->snapshot(); }), "no snapshot now: the event queue holds an event due at"));
}

TEST(Snapshot, StateFileRefusesDamageWithOneLineBeforeAnythingRuns)
{
    Rig rig(PANEL_APP_ELF);
    rig.panel->boot();
    test::TempFolder folder;
    const std::string good = folder.file("good.state");
    const sim::Snapshot snapshot = rig.panel->snapshot();
    snapshot.save(good);
    const sim::Snapshot back = sim::Snapshot::load(good);
    EXPECT_EQ(back.size(), snapshot.size());
    EXPECT_EQ(back.imageHash(), rig.panel->imageHash());
    EXPECT_EQ(back.timeNs(), rig.machine().now());

    std::ifstream in(good, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // its path is returned.
    const auto variant = [&](const std::string& name, std::vector<char> b) {
        std::ofstream(folder.file(name), std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return folder.file(name);
    };
    // Changes one byte and keeps the length, so such a variant gets past the length checks.
    const auto with = [&](size_t at, char value) {
        std::vector<char> b = bytes;
        b[at] = value;
        return b;
    };
    const std::string total = std::to_string(bytes.size());
    // The expected texts also fix the order of the checks. The "newer" variant does not match its
    // header checksum either, yet must be reported by its format number, so that is looked at
    // first. The last variant leaves the header intact and damages a byte in the middle of the
    // file.
    const struct {
        std::string name;
        std::vector<char> bytes;
        std::string error;
    } cases[] = {
        {"empty", {}, "not a panel state file"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a panel state file"},
        {"header cut", std::vector<char>(bytes.begin(), bytes.begin() + 40), "cut short in its header (40 bytes)"},
        {"state cut", std::vector<char>(bytes.begin(), bytes.end() - 1),
         "cut short: " + std::to_string(bytes.size() - 1) + " bytes of " + total},
        {"longer", [&] {
             std::vector<char> b = bytes;
             b.push_back(0);
             return b;
         }(), "1 bytes after the end of the state"},
        {"newer", with(8, 2), "written in state format 2, newer than this program's (1)"},
        {"header flipped", with(20, static_cast<char>(bytes[20] ^ 1)), "damaged: its header does not match its checksum"},
        {"state flipped", with(bytes.size() / 2, static_cast<char>(bytes[bytes.size() / 2] ^ 0x10)),
         "damaged: the state does not match its checksum"},
    };
    for (const auto& c : cases) {
        const std::string path = variant(c.name, c.bytes);
        const std::string error = errorOf([&] { sim::Snapshot::load(path); });
        // The whole message is compared, including the path in front that tells the user which
        // file was refused.
        EXPECT_EQ(error, path + ": " + c.error) << c.name;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
    EXPECT_EQ(errorOf([&] { sim::Snapshot::load(folder.file("missing")); }),
              folder.file("missing") + ": cannot open: No such file or directory");
    EXPECT_TRUE(has(errorOf([&] { snapshot.save(folder.file("none/x.state")); }),
                    folder.file("none/x.state") + ": cannot write the state: No such file or directory"));
}

}  // namespace
