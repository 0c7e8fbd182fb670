// The machine's state for snapshots on a few hand-assembled routines and a
// fake device: what comes back, the event queue as data, and where a
// snapshot may be taken.

#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "machine.h"

namespace {

// These tests run small routines on an emulated Cortex-M3, take its state as bytes, change the
// machine and load the bytes back to see what returns. The fixture maps the code, points the
// vectors at a counting handler and wraps saving and loading. Fake devices register as state
// parts, so their logs and pending events travel with the machine's state. Loading has two steps,
// reading everything and then committing, and several tests rely on a refusal in the first step
// changing nothing.
constexpr uint32_t kCode = 0x08000000;
constexpr uint32_t kVectors = kCode + 0x400;
// The handler's code in kRoutines holds this address itself, so changing the constant alone would
// make handlerRuns() read another word.
constexpr uint32_t kHandlerCount = 0x20001000;  // on the machine's stack page, which the state holds

// Routines (offsets from kCode), assembled for the Cortex-M3:
//   000 handler: clobbers r0-r3 and r12, adds 1 to the word at kHandlerCount; bx lr
//   020 keep(r0..r3): mov r12,#100; nop; nop; nop; r0 += r1 + r2 + r3 + r12; bx lr
//   040 via(x, fn): push {r4,lr}; blx fn; adds r0,#1; pop {r4,pc}
//   050 callnull: movs r1,#0; blx r1
const uint16_t kRoutines[] = {
    0x2055, 0x2166, 0x2277, 0x2388, 0x4684, 0x4802, 0x6801, 0x3101,  // 000
    0x6001, 0x4770, 0x1000, 0x2000, 0x0000, 0x0000, 0x0000, 0x0000,  // 010
    0xF04F, 0x0C64, 0xBF00, 0xBF00, 0xBF00, 0x1840, 0x1880, 0x18C0,  // 020
    0x4460, 0x4770, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 030
    0xB510, 0x4788, 0x3001, 0xBD10, 0x0000, 0x0000, 0x0000, 0x0000,  // 040
    0x2100, 0x4788, 0x4770,                                          // 050
};
enum : uint32_t { kHandler = kCode + 0x00, kKeep = kCode + 0x20, kVia = kCode + 0x40, kCallNull = kCode + 0x50 };

// A device whose events append their mark to a log: the order they run in shows.
class Marker : public sim::StatePart {
public:
    // The id returned here tags this device's events, which ties each saved event to the part that
    // can rebuild it.
    Marker(sim::Machine& machine, std::string name) : m_(machine) { owner_ = m_.addStatePart(name, *this); }
    ~Marker() override { m_.removeStatePart(owner_); }
    void markAt(uint64_t timeNs, char mark)
    {
        // A closure can't be written to bytes, so the braces describe the event as owner, kind 1
        // and the mark as argument; eventFor() rebuilds the same action from them.
        m_.scheduleAt(timeNs, [this, mark] { log += mark; }, {owner_, 1, uint64_t(mark)});
    }
    void saveState(sim::StateWriter& out) const override { out.string(log); }
    // Only reads and checks here; the log changes when the returned function runs, so a refusal in
    // any part can still leave this one as it was.
    std::function<void()> loadState(sim::StateReader& in) override
    {
        std::string saved = in.string();
        if (refuse) in.fail("refused");
        return [this, saved] { log = saved; };
    }
    // Must match the description given in markAt(): kind 1 with the mark in arg. Any other kind
    // yields an empty function.
    std::function<void()> eventFor(uint32_t kind, uint64_t arg) override
    {
        if (kind != 1) return {};
        const char mark = static_cast<char>(arg);
        return [this, mark] { log += mark; };
    }
    std::string log;
    bool refuse = false;

private:
    sim::Machine& m_;
    uint32_t owner_ = 0;
};

class MachineStateTest : public ::testing::Test {
protected:
    sim::Machine m;
    MachineStateTest()
    {
        m.map(kCode, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
        m.write(kCode, kRoutines, sizeof kRoutines);
        // Starts at entry 2, since entries 0 and 1 hold the initial stack pointer and the reset
        // vector. Bit 0 marks the target as Thumb code, which the core requires.
        for (unsigned n = 2; n < 32; ++n) m.write32(kVectors + 4 * n, kHandler | 1);
        m.setVectorTable(kVectors);
    }
    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> bytes;
        sim::StateWriter out(bytes);
        m.saveState(out);
        return bytes;
    }
    // The commit runs only after loadState() and finish() have both returned, so an exception from
    // either leaves it undone.
    void load(const std::vector<uint8_t>& bytes)
    {
        sim::StateReader in(bytes, "state");
        const auto commit = m.loadState(in);
        in.finish();
        commit();
    }
    // Returns the message of the StateError, or an empty string when the load succeeds, in which
    // case the machine has taken on the state.
    std::string refusal(const std::vector<uint8_t>& bytes)
    {
        try {
            load(bytes);
        } catch (const sim::StateError& e) {
            return e.what();
        }
        return "";
    }
    uint32_t handlerRuns() const { return m.read32(kHandlerCount); }
};

TEST_F(MachineStateTest, RegistersTimeCountsAndAPendingTickComeBack)
{
    m.startSysTick(10'000);
    m.setReg(sim::CpuReg::R4, 0x44444444);
    m.setReg(sim::CpuReg::Psp, 0x20000800);
    m.setReg(sim::CpuReg::Basepri, 0x40);
    m.call(kKeep, {1, 2, 3, 4});
    m.idleFor(25'000);  // two ticks taken
    m.setReg(sim::CpuReg::Primask, 1);
    m.idleFor(10'000);  // the third stays pending
    const auto regs = m.registers();
    const uint64_t now = m.now(), instructions = m.instructions(), ticks = m.ticks();
    const uint32_t runs = handlerRuns();
    const auto state = save();

    // Moves the registers, masks, clock and counts away from their saved values, so that a field
    // the load forgot would show below. With PRIMASK clear, the idle time also runs the handler
    // again.
    m.setReg(sim::CpuReg::R4, 0);
    m.setReg(sim::CpuReg::Psp, 0x20000400);
    m.setReg(sim::CpuReg::Basepri, 0);
    m.setReg(sim::CpuReg::Primask, 0);
    m.idleFor(100'000);
    m.call(kKeep, {1, 2, 3, 4});
    load(state);

    const auto back = m.registers();
    EXPECT_EQ(std::vector<uint32_t>(back.r, back.r + 13), std::vector<uint32_t>(regs.r, regs.r + 13));
    EXPECT_EQ(back.sp, regs.sp);
    EXPECT_EQ(back.pc, regs.pc);
    EXPECT_EQ(back.xpsr, regs.xpsr);
    EXPECT_EQ(m.reg(sim::CpuReg::Psp), 0x20000800u);
    EXPECT_EQ(m.reg(sim::CpuReg::Basepri), 0x40u);
    EXPECT_EQ(m.reg(sim::CpuReg::Primask), 1u);
    EXPECT_EQ(m.now(), now);
    EXPECT_EQ(m.instructions(), instructions);
    EXPECT_EQ(m.ticks(), ticks);
    EXPECT_EQ(handlerRuns(), runs) << "the stack page came back";
    m.setReg(sim::CpuReg::Primask, 0);
    m.idleFor(0);
    EXPECT_EQ(handlerRuns(), runs + 1) << "the pending tick is taken once PRIMASK clears";
    // ticks() had already counted the pending tick at 30 us before the save, so only the one due
    // at 40 us adds to it.
    m.idleFor(10'000);
    EXPECT_EQ(m.ticks(), ticks + 1) << "the next tick where it was due";
}

// Six events share the time 5'000, so only the order of scheduling separates them: a, b, c, x, y,
// z. Device a gets 1 at 2'000, then b and y; device b gets a, c, x and z.
TEST_F(MachineStateTest, EventsComeBackAsTheirOwnersDescribeThemInTheOrderTheyWereScheduled)
{
    Marker a(m, "a"), b(m, "b");
    for (const char* marks : {"abc", "xyz"}) {
        b.markAt(5'000, marks[0]);
        a.markAt(5'000, marks[1]);
        b.markAt(5'000, marks[2]);
    }
    a.markAt(2'000, '1');
    m.idleFor(1'000);
    // Taken at 1'000, before any event is due, so all seven must be rebuilt through eventFor()
    // after the load.
    const auto state = save();
    m.idleFor(10'000);
    const std::string aFirst = a.log, bFirst = b.log;
    EXPECT_EQ(aFirst, "1by");
    EXPECT_EQ(bFirst, "acxz");

    load(state);
    EXPECT_EQ(a.log, "") << "the logs are the devices' state";
    m.idleFor(10'000);
    EXPECT_EQ(a.log, aFirst);
    EXPECT_EQ(b.log, bFirst);
}

TEST_F(MachineStateTest, AnEventThatNothingDescribesKeepsTheStateFromBeingSaved)
{
    // Scheduled without a description, so no part could rebuild it; 3'000'000 ns is the 0.003000 s
    // in the message.
    m.schedule(3'000'000, [] {});
    try {
        save();
        FAIL() << "saved";
    } catch (const sim::StateError& e) {
        EXPECT_NE(std::string(e.what()).find("event due at 0.003000 s that nothing describes"), std::string::npos)
            << e.what();
    }
}

TEST_F(MachineStateTest, AFrontEndsTimerStaysOutOfTheStateAndAsFarFromTheRestoredTime)
{
    const auto atZero = save();
    m.idleFor(1'000);
    int fired = 0;
    // Due at 3'000, which is 2'000 from now. Loading the state of time 0 moves it to 2'000,
    // keeping the distance: 1'999 is too early and one more nanosecond fires it.
    m.scheduleOutsideState(2'000, [&] { ++fired; });
    const auto withTimer = save();
    // Compares sizes, not bytes, because the clock moved by 1'000 between the two saves.
    EXPECT_EQ(withTimer.size(), atZero.size()) << "nothing of the timer in the state";
    load(atZero);
    m.idleFor(1'999);
    EXPECT_EQ(fired, 0);
    m.idleFor(1);
    EXPECT_EQ(fired, 1) << "due 2 us after the restored time";
}

TEST_F(MachineStateTest, RestoreReadsEveryPartBeforeItChangesAny)
{
    Marker a(m, "a"), b(m, "b");
    a.log = "saved";
    const auto state = save();
    a.log = "now";
    m.idleFor(5'000);
    // Only b refuses, so the unchanged log of a and the clock still at 5'000 show that nothing was
    // committed.
    b.refuse = true;
    EXPECT_EQ(refusal(state), "b: refused");
    EXPECT_EQ(a.log, "now");
    EXPECT_EQ(m.now(), 5'000u);
}

TEST_F(MachineStateTest, AStateRefusesAMachineWithOtherParts)
{
    std::vector<uint8_t> withBell;
    {
        Marker bell(m, "bell");
        // The bell leaves the machine at the end of this scope, so the saved state then names a
        // part that is absent.
        withBell = save();
    }
    EXPECT_EQ(refusal(withBell), "state: holds the state of the bell, which this panel does not have");
    Marker lamp(m, "lamp"), bell(m, "bell");
    EXPECT_EQ(refusal(withBell), "state: holds no state of the lamp, which this panel has");
}

TEST_F(MachineStateTest, DataCutShortIsRefused)
{
    const auto state = save();
    for (size_t keep : {size_t(0), size_t(10), state.size() / 2, state.size() - 1}) {
        SCOPED_TRACE(keep);
        EXPECT_EQ(refusal(std::vector<uint8_t>(state.begin(), state.begin() + static_cast<long>(keep))),
                  "state: cut short");
    }
}

TEST_F(MachineStateTest, WhyNotAtRestNamesWhatIsUnderWay)
{
    EXPECT_EQ(m.whyNotAtRest(), "");
    std::vector<std::string> seen;
    // Records both answers from inside whatever is running; the expected list below follows the
    // order of the runs.
    const auto look = [&] { seen.push_back(m.whyNotAtRest() + " / " + m.whyBusy()); };
    m.schedule(0, look);
    m.idleFor(10);
    const uint32_t host = m.addTrap("host", [&] {
        look();
        m.returnFromService(0);
    }, sim::Machine::TrapKind::Host);
    const uint32_t inEngine = m.addTrap("engine", [&] {
        look();
        m.returnFromService(0);
    }, sim::Machine::TrapKind::InEngine);
    m.call(kVia, {0, host});
    m.call(kVia, {0, inEngine});
    // Stops after the first instruction of keep, which is four bytes long, so the CPU is in the
    // middle of a call.
    m.addBreakpoint(kKeep + 4, look);
    m.call(kKeep, {1, 2, 3, 4});
    m.removeBreakpoint(kKeep + 4);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "an event handler runs / an event handler runs",
                        "the service host runs / the service host runs",
                        "an in-engine trap handler runs / an in-engine trap handler runs",
                        "the CPU runs (a call into the image is under way) / the CPU runs (a call into the image is "
                        "under way)",
                    }));
    EXPECT_EQ(m.whyNotAtRest(), "") << "after the calls";

    // Saved before the failing call, because afterwards the machine does not count as at rest
    // until a state is loaded.
    const auto state = save();
    EXPECT_THROW(m.call(kCallNull), sim::Fatal);
    EXPECT_EQ(m.whyNotAtRest(),
              "a run was cut short part way (a stop or a fatal state), and the panel has not been at rest since");
    EXPECT_EQ(m.whyBusy(), "") << "a restore may follow";
    load(state);
    EXPECT_EQ(m.whyNotAtRest(), "") << "the restored state is at rest";
}

}  // namespace
