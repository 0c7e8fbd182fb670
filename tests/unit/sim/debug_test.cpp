// The machine under a debugger, on a few hand-assembled routines: halts at
// instructions of the image, single steps of one instruction each,
// breakpoints at trap addresses, data watchpoints, and host accesses to
// memory and peripheral registers.

#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"

namespace {

using Halt = sim::Debugger::Halt;

constexpr uint32_t kCode = 0x08000000;
// The vector table lies inside the code region, 0x400 bytes in, well behind the routines.
constexpr uint32_t kVectors = kCode + 0x400;
constexpr uint32_t kData = 0x20100000;
// No memory is mapped here; the address answers only in the tests that add a peripheral to it.
constexpr uint32_t kDevice = 0x40038000;

// Routines (offsets from kCode), assembled for the Cortex-M3:
//   000 keep(r0..r3): mov.w r12,#100; nop; adds r0,r0,r1; bx lr
//   010 copy(a): ldr r1,[r0]; adds r1,#1; str r1,[r0,#4]; mov r0,r1; bx lr
//   020 handler: bx lr
//   030 through(service, r1): push {lr}; blx r0; pop {pc}
const uint16_t kRoutines[] = {
    0xF04F, 0x0C64, 0xBF00, 0x1840, 0x4770, 0x0000, 0x0000, 0x0000,  // 000
    0x6801, 0x3101, 0x6041, 0x4608, 0x4770, 0x0000, 0x0000, 0x0000,  // 010
    0x4770, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 020
    0xB500, 0x4780, 0xBD00,                                          // 030
};
// These are even addresses, as the program counter shows them. Where an address is stored for the
// processor to branch to, bit 0 is added to select Thumb state.
constexpr uint32_t kKeep = kCode;
constexpr uint32_t kCopy = kCode + 0x10;
constexpr uint32_t kHandler = kCode + 0x20;
constexpr uint32_t kThrough = kCode + 0x30;

// Records every halt (why, where, at which instruction count) and does
// what the test says at each.
class RecordingDebugger : public sim::Debugger {
public:
    explicit RecordingDebugger(sim::Machine& machine) : m(machine) {}
    struct Seen {
        Halt why;
        uint32_t pc;
        uint64_t instructions;
        uint64_t now;
        Access access;
    };
    void poll() override
    {
        if (onPoll) onPoll();
    }
    // The halt is recorded before onHalt runs, so seen.size() inside the hook counts the current
    // halt; the stepping tests rely on that to know when to stop.
    void halted(Halt why, const Access& access) override
    {
        seen.push_back({why, m.reg(sim::CpuReg::Pc), m.instructions(), m.now(), access});
        if (onHalt) onHalt();
    }
    sim::Machine& m;
    std::vector<Seen> seen;
    // Either hook may be left empty; the machine then simply runs on after the halt is recorded.
    std::function<void()> onHalt;
    std::function<void()> onPoll;
};

// A model whose reads tell how they were made: the value is a constant plus offset plus size, so a
// word at offset 4 ends in 0xD0 + 4 + 4 = 0xD8. Writes are kept in order for comparison.
class Register : public sim::Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned size) override { return 0xA0B0C0D0u + offset + size; }
    void write(uint32_t offset, unsigned size, uint32_t value) override { writes.push_back({offset, size, value}); }
    std::vector<std::tuple<uint32_t, unsigned, uint32_t>> writes;
};

// Sets up a machine with the routines loaded, one page of data memory, a vector table and the
// recording debugger attached.
class DebugTest : public testing::Test {
protected:
    DebugTest()
    {
        // The image may read and run its code but not write it; the routines are put there from
        // the host's side.
        m.map(kCode, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
        m.map(kData, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
        m.write(kCode, kRoutines, sizeof kRoutines);
        // Entries 2 to 31 lead to the handler that just returns, so a tick or another exception
        // has somewhere to go. Entries 0 and 1 are the initial stack pointer and the reset
        // address, which these tests do not use.
        for (unsigned n = 2; n < 32; ++n) m.write32(kVectors + 4 * n, kHandler | 1);
        m.setVectorTable(kVectors);
        m.setDebugger(&debugger);
    }
    sim::Machine m;
    // Declared after the machine because it is built with a reference to it.
    RecordingDebugger debugger{m};
};

TEST_F(DebugTest, AHaltRequestedBeforeACallStopsAtItsFirstInstruction)
{
    // No code is running yet, so the request stays pending until the call reaches its first
    // instruction.
    m.requestHalt(Halt::Requested);
    // The call goes on once the halt returns and still gives 1 + 2 = 3.
    EXPECT_EQ(m.call(kKeep, {1, 2, 0, 0}), 3u);
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Requested);
    EXPECT_EQ(debugger.seen[0].pc, kKeep);
    EXPECT_EQ(debugger.seen[0].instructions, 0u);
}

TEST_F(DebugTest, EachStepRunsOneInstructionAndCountsOneInstructionOfVirtualTime)
{
    uint32_t r12 = 0;
    debugger.onHalt = [&] {
        // The first three halts each ask for one more step, which makes four halts in all; the
        // fourth asks for nothing and the call runs to its end.
        if (debugger.seen.size() < 4) m.stepInstruction();
        r12 = m.reg(sim::CpuReg::R12);
    };
    m.requestHalt(Halt::Requested);
    m.call(kKeep, {1, 2, 0, 0});
    ASSERT_EQ(debugger.seen.size(), 4u);
    const uint32_t pcs[] = {kKeep, kKeep + 4, kKeep + 6, kKeep + 8};  // mov.w is 4 bytes
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(debugger.seen[i].pc, pcs[i]) << i;
        // The count at a halt is of instructions finished, so the first halt shows 0 and the halt
        // after i steps shows i.
        EXPECT_EQ(debugger.seen[i].instructions, i) << i;
        EXPECT_EQ(debugger.seen[i].now, i * sim::kNsPerInstruction) << i;
        if (i > 0) {
            EXPECT_EQ(debugger.seen[i].why, Halt::Step);
        }
    }
    EXPECT_EQ(r12, 100u) << "the stepped instructions ran";
}

TEST_F(DebugTest, AStepOffTheEndOfACallHaltsWhereItReturnsToTheHost)
{
    debugger.onHalt = [this] {
        // keep has four instructions, so the fifth halt, after the fourth step, comes when bx lr
        // has already left the routine.
        if (debugger.seen.size() < 5) m.stepInstruction();
    };
    m.requestHalt(Halt::Requested);
    EXPECT_EQ(m.call(kKeep, {1, 2, 0, 0}), 3u);
    ASSERT_EQ(debugger.seen.size(), 5u);
    EXPECT_EQ(debugger.seen[4].why, Halt::Step);
    EXPECT_EQ(debugger.seen[4].pc, sim::kHostReturn) << "after bx lr";
}

TEST_F(DebugTest, ABreakpointThatRequestsAHaltStopsBeforeItsInstruction)
{
    // The breakpoint itself only runs this function; it is the halt requested from it that stops
    // the machine, in front of the instruction at that address.
    m.addBreakpoint(kKeep + 6, [this] { m.requestHalt(Halt::Breakpoint); });
    debugger.onHalt = [this] { EXPECT_EQ(m.reg(sim::CpuReg::R0), 1u) << "adds has not run"; };
    EXPECT_EQ(m.call(kKeep, {1, 2, 0, 0}), 3u);
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Breakpoint);
    EXPECT_EQ(debugger.seen[0].pc, kKeep + 6);
    // mov.w and nop have run; the adds at the breakpoint has not been counted.
    EXPECT_EQ(debugger.seen[0].instructions, 2u);
}

TEST_F(DebugTest, ABreakpointAtTheReturnToTheHostHaltsThereWithTheResult)
{
    m.addBreakpoint(sim::kHostReturn, [this] { m.requestHalt(Halt::Breakpoint); });
    debugger.onHalt = [this] { EXPECT_EQ(m.reg(sim::CpuReg::R0), 3u); };
    EXPECT_EQ(m.call(kKeep, {1, 2, 0, 0}), 3u);
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Breakpoint);
    EXPECT_EQ(debugger.seen[0].pc, sim::kHostReturn);
    // All four instructions of keep are counted, and reaching the return address adds none.
    EXPECT_EQ(debugger.seen[0].instructions, 4u);
}

// A service of either kind, r1 doubled, at a trap address with a breakpoint.
class TrapBreakpointTest : public DebugTest, public testing::WithParamInterface<sim::Machine::TrapKind> {
protected:
    TrapBreakpointTest()
    {
        service = m.addTrap("double", [this] {
            ++calls;
            // arg(1) is r1, so calling through with 21 returns 42.
            m.returnFromService(2 * m.arg(1));
        }, GetParam());
        // The trap's address has bit 0 set so that blx stays in Thumb state, but the program
        // counter never shows that bit, so the breakpoint needs the address without it.
        m.addBreakpoint(service & ~1u, [this] { m.requestHalt(Halt::Breakpoint); });
    }
    uint32_t service = 0;
    int calls = 0;
};

TEST_P(TrapBreakpointTest, HaltsBeforeTheServiceWhichThenRunsOnce)
{
    // No call yet at the halt and one after it: resuming from the breakpoint must not skip the
    // service or run it twice.
    debugger.onHalt = [this] { EXPECT_EQ(calls, 0); };
    EXPECT_EQ(m.call(kThrough, {service, 21}), 42u);
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Breakpoint);
    EXPECT_EQ(debugger.seen[0].pc, service & ~1u);
    EXPECT_EQ(calls, 1);
}

TEST_P(TrapBreakpointTest, AStepFromThereStepsOverTheServiceToItsReturnAddress)
{
    debugger.onHalt = [this] {
        // Only the first halt steps. The service is host code with no instructions to step
        // through, so the step ends at the instruction after blx.
        if (debugger.seen.size() == 1) m.stepInstruction();
    };
    EXPECT_EQ(m.call(kThrough, {service, 21}), 42u);
    ASSERT_EQ(debugger.seen.size(), 2u);
    EXPECT_EQ(debugger.seen[1].why, Halt::Step);
    EXPECT_EQ(debugger.seen[1].pc, kThrough + 4) << "after blx, with the result";
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TrapBreakpointTest,
                         testing::Values(sim::Machine::TrapKind::Host, sim::Machine::TrapKind::InEngine),
                         [](const auto& p) {
                             return std::string(p.param == sim::Machine::TrapKind::Host ? "Host" : "InEngine");
                         });

TEST_F(DebugTest, AWriteWatchpointHaltsRightAfterTheStore)
{
    // copy loads 41, adds 1 and stores 42 in the next word, which is the one being watched for
    // writes.
    m.write32(kData, 41);
    m.addWatchpoint(kData + 4, 4, false, true);
    EXPECT_EQ(m.call(kCopy, {kData}), 42u);
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Watchpoint);
    // ldr, adds and str take two bytes each, so the program counter stands at offset 6 when the
    // store is done.
    EXPECT_EQ(debugger.seen[0].pc, kCopy + 6) << "after str, before mov";
    EXPECT_EQ(debugger.seen[0].access.address, kData + 4);
    EXPECT_TRUE(debugger.seen[0].access.write);
}

TEST_F(DebugTest, AServiceStoreIntoAWatchedRangeHaltsWhereTheServiceReturns)
{
    // A tick falls due every 1000 instructions' time, so the 2500 idled in the service bring two,
    // and their handlers run before the service returns. The halt must still be reported at the
    // service's return address and not inside a handler.
    m.startSysTick(1000 * sim::kNsPerInstruction);
    // As the serial exchange does: the reply, then the ticks of its time.
    const uint32_t service = m.addTrap("reply", [this] {
        m.write32(kData + 8, 7);
        m.idleFor(2500 * sim::kNsPerInstruction);
        m.returnFromService(0);
    });
    m.addWatchpoint(kData + 8, 2, true, false);  // reads only: not this one
    // The four-byte store at offset 8 covers 8 to 11 and so overlaps this range at 10, which is
    // the address reported, although the store began earlier.
    m.addWatchpoint(kData + 10, 2, false, true);
    m.call(kThrough, {service, 0});
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].why, Halt::Watchpoint);
    EXPECT_EQ(debugger.seen[0].pc, kThrough + 4) << "after blx";
    EXPECT_EQ(debugger.seen[0].access.address, kData + 10);
    EXPECT_TRUE(debugger.seen[0].access.write);
}

TEST_F(DebugTest, AWatchpointSetAfterTheCodeRanSeesItsAccesses)
{
    // The routine runs once with nothing watched, so anything the machine prepared on that first
    // run knows of no watchpoint; the one set afterwards must take effect all the same.
    m.call(kCopy, {kData});
    m.addWatchpoint(kData, 4, true, false);
    m.call(kCopy, {kData});
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].pc, kCopy + 2);
}

TEST_F(DebugTest, AReadWatchpointSeesReadsOnlyAndARemovedOneNothing)
{
    // Watching a single byte is enough to catch the word read that contains it. The number
    // returned is what removes the watchpoint later.
    const int reads = m.addWatchpoint(kData, 1, true, false);
    m.addWatchpoint(kData + 8, 4, true, true);  // untouched by the routine
    m.call(kCopy, {kData});
    ASSERT_EQ(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].pc, kCopy + 2) << "after ldr";
    EXPECT_FALSE(debugger.seen[0].access.write);
    m.removeWatchpoint(reads);
    m.call(kCopy, {kData});
    // Still one: the second run added no halt once the watchpoint was gone.
    EXPECT_EQ(debugger.seen.size(), 1u);
}

TEST_F(DebugTest, AHaltRequestedWhileIdleWaitsForTheNextInstructionOfTheImage)
{
    m.startSysTick(1000 * sim::kNsPerInstruction);
    // The request is made while the machine idles with no instruction to stop at, so it stays
    // pending until the tick at 1000 starts the handler.
    debugger.onPoll = [this] { m.requestHalt(Halt::Requested); };
    std::vector<unsigned> active;
    debugger.onHalt = [&] { active = m.activeExceptions(); };
    m.idleFor(1500 * sim::kNsPerInstruction);
    // More than one halt is possible because every poll requests another, so only the first is
    // examined.
    ASSERT_GE(debugger.seen.size(), 1u);
    EXPECT_EQ(debugger.seen[0].pc, kHandler) << "the tick handler's first instruction";
    EXPECT_EQ(active, std::vector<unsigned>{sim::EXC_SYSTICK});
}

TEST_F(DebugTest, VirtualTimeStandsStillWhileHalted)
{
    m.startSysTick(1000 * sim::kNsPerInstruction);
    uint64_t ticksAtHalt = 0;
    debugger.onHalt = [&] {
        ticksAtHalt = m.ticks();
        // Idling for no time inside the halt gives the machine a chance to run a tick or move the
        // clock, and neither must happen.
        m.idleFor(0);
    };
    m.requestHalt(Halt::Requested);
    m.call(kKeep, {1, 2, 0, 0});
    EXPECT_EQ(m.ticks(), ticksAtHalt);
    // The four instructions of keep account for all the time that passed.
    EXPECT_EQ(m.now(), 4 * sim::kNsPerInstruction);
}

TEST_F(DebugTest, RealTimePacingGoesOnFromTheHaltWithoutCatchingUpTheTimeHalted)
{
    using namespace std::chrono_literals;
    m.setRealtime(true);
    m.startSysTick(sim::kNsPerMs);
    // Someone at GDB's prompt for a while.
    std::chrono::steady_clock::time_point resumed;
    debugger.onHalt = [&] {
        std::this_thread::sleep_for(200ms);
        // Measured at the end of the sleep, so the 200 ms spent halted are not part of the time
        // checked below.
        resumed = std::chrono::steady_clock::now();
    };
    m.requestHalt(Halt::Requested);
    m.call(kKeep, {1, 2, 0, 0});
    m.idleFor(50 * sim::kNsPerMs);
    // Fifty ticks of 1 ms should take about 50 ms of real time. If the halt counted as time to
    // catch up, they would all come at once; 5 ms are allowed for inexact timing.
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, 45ms) << "the ticks came paced, not in a burst";
    EXPECT_EQ(m.ticks(), 50u);
}

TEST_F(DebugTest, DebuggerAccessesReachMemoryAndPeripheralModelsAndNothingElse)
{
    Register device;
    m.addPeripheral(kDevice, 0x10, device);
    uint8_t bytes[8] = {};
    ASSERT_TRUE(m.debugRead(kCode, bytes, 2));
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 0xF04F);
    // Six bytes from offset 4 reach the model as a word and then a halfword, not as six single
    // bytes, which the values returned make visible.
    ASSERT_TRUE(m.debugRead(kDevice + 4, bytes, 6));
    EXPECT_EQ(bytes[0], 0xD8) << "a word at offset 4";
    EXPECT_EQ(bytes[4], 0xD0 + 8 + 2) << "then a halfword at offset 8";
    EXPECT_FALSE(m.debugRead(kDevice + 0x20, bytes, 4)) << "the unclaimed part of the page";
    EXPECT_FALSE(m.debugRead(0x50000000, bytes, 4));
    // Four bytes from here would run past the top of the 32-bit address space and wrap round to 0.
    EXPECT_FALSE(m.debugRead(0xFFFFFFFE, bytes, 4));
    const uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_TRUE(m.debugWrite(kDevice, word, 4));
    // The four bytes arrive as one word write, the first byte lowest, so 1, 2, 3, 4 becomes
    // 0x04030201.
    EXPECT_EQ(device.writes, (std::vector<std::tuple<uint32_t, unsigned, uint32_t>>{{0, 4, 0x04030201}}));
    ASSERT_TRUE(m.debugWrite(kCode + 0x100, word, 4)) << "code is writable for the debugger";
    EXPECT_FALSE(m.debugWrite(0x50000000, word, 4));
}

TEST_F(DebugTest, AWriteThatRunsOffTheEndOfARegionChangesNothing)
{
    Register device;
    m.addPeripheral(kDevice, 0x10, device);
    const uint8_t before[4] = {0x11, 0x22, 0x33, 0x44};
    // These are the last four bytes of the data page, so a write of eight from the same address
    // has four that fit and four that do not.
    ASSERT_TRUE(m.debugWrite(kData + 0xFFC, before, 4));
    struct Case {
        const char* what;
        uint32_t address;
        size_t length;
    };
    // In both cases the first half could be written. The whole range has to be checked before
    // anything is stored, or the debugger would be told of a failure that had changed memory or
    // triggered a device.
    const Case cases[] = {
        {"memory into the unmapped page after it", kData + 0xFFC, 8},
        {"a device register into the unclaimed part of its page", kDevice + 0xC, 8},
    };
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        EXPECT_FALSE(m.debugWrite(c.address, bytes, c.length)) << c.what;
    }
    uint8_t after[4] = {};
    ASSERT_TRUE(m.debugRead(kData + 0xFFC, after, 4));
    EXPECT_EQ(std::vector<uint8_t>(after, after + 4), std::vector<uint8_t>(before, before + 4));
    EXPECT_TRUE(device.writes.empty()) << "the register was not written";
}

TEST_F(DebugTest, CodeWrittenByTheDebuggerRunsAsWritten)
{
    // The routine runs before it is patched, so the next call also shows that no copy of the old
    // instruction is still in use.
    EXPECT_EQ(m.call(kKeep, {1, 2, 0, 0}), 3u);
    const uint16_t subs = 0x1A40;  // subs r0,r0,r1
    ASSERT_TRUE(m.debugWrite(kKeep + 6, &subs, 2));
    // With subs in place 5 - 2 gives 3; the old adds would give 7.
    EXPECT_EQ(m.call(kKeep, {5, 2, 0, 0}), 3u);
}

}  // namespace
