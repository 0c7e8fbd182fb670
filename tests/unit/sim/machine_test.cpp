// The emulated Cortex-M3 on a few hand-assembled routines: exception entry
// and return, the exclusive monitor, host calls nested in image code, stack
// arguments, peripheral models and the fatal states.

#include <gtest/gtest.h>


#include <map>
#include <vector>

#include "machine.h"

namespace {

constexpr uint32_t kCode = 0x08000000;
constexpr uint32_t kVectors = kCode + 0x400;
constexpr uint32_t kHandlerCount = 0x20001000;
constexpr uint32_t kDevice = 0x40038000;

// Routines (offsets from kCode), assembled for the Cortex-M3:
//   000 excl(r0): ldrexb r1,[r0]; nop; movs r2,#1; strexb r3,r2,[r0]; mov r0,r3; bx lr
//   020 keep(r0..r3): mov r12,#100; nop; nop; nop; r0 += r1 + r2 + r3 + r12; bx lr
//   040 handler: clobbers r0-r3 and r12, adds 1 to the word at kHandlerCount; bx lr
//   080 sum6(a..f): returns a + b + c + d + e + f (e and f on the stack)
//   0A0 via(x, fn): push {r4,lr}; blx fn; adds r0,#1; pop {r4,pc}
//   0C0 dev(base): r1 = [base] + 1; [base + 4] = r1; return r1
//   0E0 load(a): return [a]
//   0F0 callnull: movs r1,#0; blx r1
//   100 hang: b .       102 undefined: udf #0
//   110 choose(r0): movs r1,#0; cmp r0,#0; ite eq; moveq r1,#1; movne r1,#2; mov r0,r1; bx lr
//   120 countdown(r0): 1: subs r0,#1; bne 1b; bx lr
const uint16_t kRoutines[] = {
    0xE8D0, 0x1F4F, 0xBF00, 0x2201, 0xE8C0, 0x2F43, 0x4618, 0x4770,  // 000
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 010
    0xF04F, 0x0C64, 0xBF00, 0xBF00, 0xBF00, 0x1840, 0x1880, 0x18C0,  // 020
    0x4460, 0x4770, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 030
    0x2055, 0x2166, 0x2277, 0x2388, 0x4684, 0x4802, 0x6801, 0x3101,  // 040
    0x6001, 0x4770, 0x1000, 0x2000, 0x0000, 0x0000, 0x0000, 0x0000,  // 050
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 060
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 070
    0x1840, 0x1880, 0x18C0, 0x9900, 0x1840, 0x9901, 0x1840, 0x4770,  // 080
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 090
    0xB510, 0x4788, 0x3001, 0xBD10, 0x0000, 0x0000, 0x0000, 0x0000,  // 0A0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0B0
    0x6801, 0x3101, 0x6041, 0x4608, 0x4770, 0x0000, 0x0000, 0x0000,  // 0C0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0D0
    0x6800, 0x4770, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0E0
    0x2100, 0x4788, 0x4770, 0xBF00, 0x0000, 0x0000, 0x0000, 0x0000,  // 0F0
    0xE7FE, 0xDE00, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 100
    0x2100, 0x2800, 0xBF0C, 0x2101, 0x2102, 0x4608, 0x4770, 0x0000,  // 110
    0x3801, 0xD1FD, 0x4770,                                          // 120
};

enum : uint32_t {
    kExcl = kCode + 0x00,
    kKeep = kCode + 0x20,
    kHandler = kCode + 0x40,
    kSum6 = kCode + 0x80,
    kVia = kCode + 0xA0,
    kDev = kCode + 0xC0,
    kLoad = kCode + 0xE0,
    kCallNull = kCode + 0xF0,
    kHang = kCode + 0x100,
    kUndefined = kCode + 0x102,
    kChoose = kCode + 0x110,
    kCountdown = kCode + 0x120,
};

// The routines in memory as the fixture has them, every exception but
// reset going to kHang.
void withRoutinesHangingOnFaults(sim::Machine& machine)
{
    machine.map(kCode, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
    machine.map(0x20100000, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
    machine.write(kCode, kRoutines, sizeof kRoutines);
    for (unsigned n = 2; n < 71; ++n) machine.write32(kVectors + 4 * n, kHang | 1);
    machine.setVectorTable(kVectors);
}

class MachineTest : public ::testing::Test {
protected:
    sim::Machine m;
    MachineTest()
    {
        m.map(kCode, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
        m.map(0x20100000, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
        m.write(kCode, kRoutines, sizeof kRoutines);
        for (unsigned n = 2; n < 71; ++n) m.write32(kVectors + 4 * n, kHandler | 1);
        m.setVectorTable(kVectors);
    }
    uint32_t handlerRuns() const { return m.read32(kHandlerCount); }
    // Makes SysTick pending after `n` more instructions.
    void tickAfter(uint64_t n)
    {
        m.scheduleAt(m.now() + n * sim::kNsPerInstruction, [this] { m.pendException(sim::EXC_SYSTICK); });
    }
    sim::Fatal::Kind fatalKindOf(uint32_t routine, std::vector<uint32_t> args, uint32_t* address = nullptr)
    {
        try {
            m.call(routine, args);
        } catch (const sim::Fatal& f) {
            if (address != nullptr) *address = f.address;
            lastPc = f.pc;
            return f.kind;
        }
        ADD_FAILURE() << "no fatal state";
        return sim::Fatal::Kind::Peripheral;
    }
    uint32_t lastPc = 0;
};

TEST_F(MachineTest, ExclusiveStoreSucceedsWithoutAnInterruptInBetween)
{
    EXPECT_EQ(m.call(kExcl, {0x20100000}), 0u);
    EXPECT_EQ(m.read8(0x20100000), 1);
}

TEST_F(MachineTest, TickBetweenExclusiveLoadAndStoreMakesTheStoreFail)
{
    tickAfter(1);
    EXPECT_EQ(m.call(kExcl, {0x20100000}), 1u) << "exception entry and return clear the monitor";
    EXPECT_EQ(m.read8(0x20100000), 0) << "the failed store leaves the byte";
    EXPECT_EQ(handlerRuns(), 1u);
}

TEST_F(MachineTest, TickAtAnyInstructionBoundaryKeepsTheInterruptedRegisters)
{
    for (uint64_t at = 0; at <= 9; ++at) {
        SCOPED_TRACE("tick after " + std::to_string(at) + " instructions");
        const uint32_t before = handlerRuns();
        const uint32_t sp = m.reg(sim::CpuReg::Sp);
        tickAfter(at);
        EXPECT_EQ(m.call(kKeep, {1, 2, 3, 4}), 110u);
        EXPECT_EQ(handlerRuns(), before + 1);
        EXPECT_EQ(m.reg(sim::CpuReg::Sp), sp);
        EXPECT_TRUE(m.activeExceptions().empty());
    }
}

TEST_F(MachineTest, BothCountingModesTakeEveryTickAfterExactlyItsInstructions)
{
    // Per tick: instructions of the routine before the handler ran, and the
    // interrupted PC from the stacked frame.
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    uint64_t start = 0;
    m.addBreakpoint(kHandler, [&] { seen.emplace_back(m.instructions() - start, m.read32(m.reg(sim::CpuReg::Sp) + 24)); });
    auto sweep = [&](sim::Machine::Counting counting) {
        m.setCounting(counting);
        seen.clear();
        for (const auto& [routine, length] : {std::pair{kKeep, 9u}, std::pair{kChoose, 7u}}) {
            for (uint64_t at = 0; at < length; ++at) {
                start = m.instructions();
                tickAfter(at);
                m.call(routine, {0, 2, 3, 4});
            }
        }
        return seen;
    };
    const auto perBlock = sweep(sim::Machine::Counting::PerBlock);
    EXPECT_EQ(sweep(sim::Machine::Counting::PerInstruction), perBlock);
    // A tick due at once comes after one instruction; one due inside the IT
    // block of choose (moveq, movne) after the block.
    const std::vector<uint64_t> after = {1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 2, 5, 5, 5, 6};
    ASSERT_EQ(perBlock.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(perBlock[i].first, after[i]) << "tick " << i;
    EXPECT_EQ(perBlock[1].second, kKeep + 4) << "after mov.w, at the first nop";
}

TEST_F(MachineTest, TicksInsideAHotLoopComeAfterExactlyTheirInstructionsAsTheLoopWearsOutItsTail)
{
    // The first tick falls inside the loop's block, which keeps a hook for
    // it; the loop then runs that hook thousands of times without stopping
    // (the hook is dropped), and the second tick falls inside it again.
    std::vector<uint64_t> seen;
    uint64_t start = 0;
    m.addBreakpoint(kHandler, [&] { seen.push_back(m.instructions() - start); });
    auto run = [&](sim::Machine::Counting counting) {
        m.setCounting(counting);
        seen.clear();
        start = m.instructions();
        tickAfter(1);
        tickAfter(2 * 3000 + 1);
        EXPECT_EQ(m.call(kCountdown, {5000}), 0u);
        // The loop, its bx lr, and the handler's ten instructions twice.
        EXPECT_EQ(m.instructions() - start, 2 * 5000 + 1 + 2 * 10u);
        return seen;
    };
    const auto perBlock = run(sim::Machine::Counting::PerBlock);
    ASSERT_EQ(perBlock.size(), 2u);
    EXPECT_EQ(perBlock[0], 1u) << "after the first subs";
    EXPECT_EQ(run(sim::Machine::Counting::PerInstruction), perBlock);
    EXPECT_EQ(run(sim::Machine::Counting::PerBlock), perBlock) << "again, with the tail dropped";
}

TEST_F(MachineTest, AnInstructionWhoseConditionFailsCountsInBothModes)
{
    for (auto counting : {sim::Machine::Counting::PerBlock, sim::Machine::Counting::PerInstruction}) {
        m.setCounting(counting);
        for (uint32_t value : {0u, 5u}) {
            const uint64_t before = m.instructions();
            EXPECT_EQ(m.call(kChoose, {value}), value == 0 ? 1u : 2u);
            EXPECT_EQ(m.instructions() - before, 7u);
        }
    }
}

TEST_F(MachineTest, AProbeSeesOnlyTheInstructionsOfAnItBlockWhoseConditionHolds)
{
    // choose: moveq at +6, movne at +8; both probed, in both counting modes.
    std::map<uint32_t, unsigned> seen;
    auto count = [](void* context, uint32_t address) {
        ++(*static_cast<std::map<uint32_t, unsigned>*>(context))[address];
    };
    const uint64_t probe = m.addProbe(kChoose + 6, kChoose + 8, count, &seen);
    for (auto counting : {sim::Machine::Counting::PerBlock, sim::Machine::Counting::PerInstruction}) {
        m.setCounting(counting);
        for (uint32_t value : {0u, 0u, 5u}) m.call(kChoose, {value});
    }
    EXPECT_EQ(seen, (std::map<uint32_t, unsigned>{{kChoose + 6, 4}, {kChoose + 8, 2}}));
    m.removeProbe(probe);
    m.call(kChoose, {0});
    EXPECT_EQ(seen[kChoose + 6], 4u) << "removed";
}

TEST_F(MachineTest, StepRunsExactlyTheInstructionsAsked)
{
    m.setReg(sim::CpuReg::Lr, sim::kHostReturn | 1);
    m.setPc(kKeep);
    const uint64_t before = m.instructions();
    EXPECT_EQ(m.step(1), 1u);
    EXPECT_EQ(m.reg(sim::CpuReg::Pc), kKeep + 4);
    EXPECT_EQ(m.step(2), 2u);
    EXPECT_EQ(m.reg(sim::CpuReg::Pc), kKeep + 8);
    EXPECT_EQ(m.step(100), 6u) << "up to the return to the host";
    EXPECT_EQ(m.instructions() - before, 9u);
}

TEST_F(MachineTest, TickOnAnOddStackIsStackedAlignedAndUnwound)
{
    m.setReg(sim::CpuReg::Sp, sim::kMainStackTop - 4);
    tickAfter(3);
    EXPECT_EQ(m.call(kKeep, {1, 2, 3, 4}), 110u);
    EXPECT_EQ(m.reg(sim::CpuReg::Sp), sim::kMainStackTop - 4);
}

TEST_F(MachineTest, ServiceOfEitherKindReturnsItsResultToTheCaller)
{
    for (auto kind : {sim::Machine::TrapKind::Host, sim::Machine::TrapKind::InEngine}) {
        const uint32_t service = m.addTrap("double", [this] { m.returnFromService(2 * m.arg(0)); }, kind);
        const uint64_t before = m.instructions();
        EXPECT_EQ(m.call(kVia, {21, service}), 43u);
        EXPECT_EQ(m.instructions() - before, 4u) << "the service itself takes no instructions";
    }
}

TEST_F(MachineTest, InEngineServiceThatThrowsOrRunsTheCpuStopsTheCall)
{
    const uint32_t failing = m.addTrap("failing", [this] {
        m.fatal(sim::Fatal::Kind::Peripheral, "service failed");
    }, sim::Machine::TrapKind::InEngine);
    EXPECT_EQ(fatalKindOf(kVia, {1, failing}), sim::Fatal::Kind::Peripheral);
    EXPECT_EQ(lastPc, failing & ~1u) << "reported at the trap";

    const uint32_t nested = m.addTrap("nested", [this] {
        m.returnFromService(m.call(kKeep, {0, 0, 0, 0}));
    }, sim::Machine::TrapKind::InEngine);
    m.setRegisters(m.registers());
    EXPECT_THROW(m.call(kVia, {1, nested}), std::logic_error);
}

TEST_F(MachineTest, HostServiceMayCallBackIntoTheImage)
{
    const uint32_t service = m.addTrap("double_keep", [this] {
        const uint32_t inner = m.call(kKeep, {m.arg(0), 0, 0, 0});
        m.returnFromService(2 * inner);
    });
    EXPECT_EQ(m.call(kVia, {5, service}), 2 * 105 + 1u);
}

// The frame of a tick taken while the image waits in a service leads a
// debugger's unwinder back to the instruction after the call; the tick
// itself returns to the service, which then returns as ever.
TEST_F(MachineTest, ATickWhileTheImageWaitsInAServiceStacksTheCallsReturn)
{
    const uint32_t waiting = m.addTrap("waiting", [this] {
        m.idleFor(sim::kNsPerMs);
        m.returnFromService(2 * m.arg(0));
    });
    std::vector<uint32_t> stackedPcs;
    m.addBreakpoint(kHandler, [&] { stackedPcs.push_back(m.read32(m.reg(sim::CpuReg::Sp) + 24)); });
    m.scheduleAt(m.now() + 100 * sim::kNsPerInstruction, [this] { m.pendException(sim::EXC_SYSTICK); });
    EXPECT_EQ(m.call(kVia, {20, waiting}), 41u);
    EXPECT_EQ(stackedPcs, std::vector<uint32_t>{kVia + 4}) << "the instruction after the blx";
    EXPECT_EQ(handlerRuns(), 1u);
}

// A debugger that steps `steps` times from its first halt, noting where
// each halt is, the instruction count and the handler's runs there.
class Stepper : public sim::Debugger {
public:
    Stepper(sim::Machine& machine, int steps) : m_(machine), steps_(steps) {}
    void poll() override {}
    void halted(Halt, const Access&) override
    {
        halts.push_back({m_.pc(), m_.instructions(), m_.read32(kHandlerCount)});
        if (steps_-- > 0) m_.stepInstruction();
    }
    struct Seen {
        uint32_t pc;
        uint64_t instructions;
        uint32_t handlerRuns;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> halts;

private:
    sim::Machine& m_;
    int steps_;
};

// choose(0): movs; cmp; ite eq; moveq (runs); movne (skipped); mov; bx lr.
// Each step is one instruction, the skipped one too, and the tick that
// falls due on the way waits for the steps to end.
TEST_F(MachineTest, StepsOverAnItBlockAreOneInstructionEachAndHoldTheTickBack)
{
    Stepper stepper(m, 6);
    m.setDebugger(&stepper);
    m.setStepsHoldInterrupts(true);
    m.requestHalt(sim::Debugger::Halt::Requested);
    m.scheduleAt(m.now() + 2 * sim::kNsPerInstruction, [this] { m.pendException(sim::EXC_SYSTICK); });
    EXPECT_EQ(m.call(kChoose, {0}), 1u);
    m.setDebugger(nullptr);
    std::vector<Stepper::Seen> expected;
    for (uint32_t i = 0; i < 7; ++i) expected.push_back({kChoose + 2 * i, i, 0});
    EXPECT_EQ(stepper.halts, expected);
    EXPECT_EQ(handlerRuns(), 1u) << "taken once the steps are done";
}

TEST_F(MachineTest, ArgumentsBeyondFourGoOnTheStack)
{
    EXPECT_EQ(m.call(kSum6, {1, 2, 3, 4, 50, 600}), 660u);
}

TEST_F(MachineTest, IdleTimeDeliversTicksThroughTheVectorTable)
{
    m.startSysTick(10 * sim::kNsPerMs);
    m.idleFor(95 * sim::kNsPerMs);
    EXPECT_EQ(m.ticks(), 9u);
    EXPECT_EQ(handlerRuns(), 9u);
}

struct RecordingDevice : sim::Peripheral {
    sim::Machine* machine = nullptr;
    std::vector<std::tuple<uint32_t, unsigned, uint32_t>> writes;
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? 41 : 0; }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        writes.emplace_back(offset, size, value);
        machine->raiseInterrupt(5);
    }
};

TEST_F(MachineTest, PeripheralSeesTheAccessesAndItsInterruptIsTaken)
{
    RecordingDevice device;
    device.machine = &m;
    m.addPeripheral(kDevice, 0x100, device);

    EXPECT_EQ(m.call(kDev, {kDevice}), 42u);

    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0], std::make_tuple(4u, 4u, 42u));
    EXPECT_EQ(handlerRuns(), 1u) << "external interrupt 5 ran its handler";
}

TEST_F(MachineTest, UnclaimedPartOfAPeripheralPageIsOutsideMappedMemory)
{
    RecordingDevice device;
    device.machine = &m;
    m.addPeripheral(kDevice, 0x10, device);
    uint32_t address = 0;
    EXPECT_EQ(fatalKindOf(kLoad, {kDevice + 0x20}, &address), sim::Fatal::Kind::UnmappedAccess);
    EXPECT_EQ(address, kDevice + 0x20);
}

TEST_F(MachineTest, AccessOutsideMappedMemoryNamesTheAddressAndThePc)
{
    uint32_t address = 0;
    EXPECT_EQ(fatalKindOf(kLoad, {0x50000000}, &address), sim::Fatal::Kind::UnmappedAccess);
    EXPECT_EQ(address, 0x50000000u);
    EXPECT_EQ(lastPc, kLoad);
}

TEST_F(MachineTest, BranchToAddressZeroIsACallThroughANullSlot)
{
    EXPECT_EQ(fatalKindOf(kCallNull, {}), sim::Fatal::Kind::NullCall);
}

TEST_F(MachineTest, UndefinedInstructionStopsInAHangingHardFaultHandlerWithItsCauseReported)
{
    m.write32(kVectors + 4 * sim::EXC_HARD_FAULT, kHang | 1);
    try {
        m.call(kUndefined, {});
        FAIL() << "the run went on";
    } catch (const sim::Fatal& f) {
        const std::string report = f.what();
        EXPECT_EQ(f.kind, sim::Fatal::Kind::StuckInHandler) << report;
        EXPECT_EQ(f.pc, kHang);
        EXPECT_NE(report.find("HardFault (exception 3) (undefined instruction at 0x08000102)"), std::string::npos)
            << report;
        EXPECT_NE(report.find("interrupted at pc=0x08000102"), std::string::npos) << report;
        EXPECT_NE(report.find("fault status: CFSR=0x00010000  HFSR=0x40000000: UNDEFINSTR (undefined instruction), "
                              "FORCED (escalated to HardFault)"),
                  std::string::npos)
            << report;
    }
    EXPECT_EQ(m.faultStatus().cfsr, 1u << 16);
    EXPECT_EQ(m.faultStatus().hfsr, 1u << 30);
}

// A fatal state, or a precise fault that the image's HardFault handler
// takes, names the instruction that failed: its own address (the stacked PC
// for the handler), the registers as they were before it and the count of
// the instructions before it only, in both counting modes. Each routine
// runs four instructions (movs r0,#1; movs r1,#2; adds r4,#1; adds r4,#1)
// and then the one that fails, with r2 = the case's address, r3 = 0, all in
// one block.
TEST(MachineFault, AFaultInTheMiddleOfABlockNamesItsInstructionTheRegistersBeforeItAndTheCountUpToIt)
{
    constexpr uint32_t kRoutine = kCode + 0x200;
    constexpr uint32_t kFailing = kRoutine + 8;
    constexpr uint32_t kSetCcr = kCode + 0x2F0;  // str r1, [r0]; bx lr
    constexpr unsigned kHandled = 99;            // taken by the image's HardFault handler
    struct Case {
        const char* name;
        std::vector<uint16_t> failing;
        uint32_t r2;
        uint32_t warmR2;  // where it runs through first (0: it always fails)
        bool unalignTrap;
        unsigned kind;   // a Fatal::Kind, or kHandled
        uint32_t cfsr;   // as the handler sees it
    };
    using K = sim::Fatal::Kind;
    const Case cases[] = {
        {"ldr r3, [r2, #4] outside memory", {0x6853}, 0x50000000, 0x20100000, false, unsigned(K::UnmappedAccess), 0},
        {"str r3, [r2, #4] outside memory", {0x6053}, 0x50000000, 0x20100000, false, unsigned(K::UnmappedAccess), 0},
        {"str r3, [r2, #4] into code", {0x6053}, kCode + 0x800, 0x20100000, false, unsigned(K::ProtectedAccess), 0},
        {"blx r3 through a null slot", {0x4798}, 0x20100000, 0, false, unsigned(K::NullCall), 0},
        {"udf #0", {0xDE00}, 0x20100000, 0, false, kHandled, 1u << 16},
        {"ldrd r4, r5, [r2] unaligned", {0xE9D2, 0x4500}, 0x20100002, 0x20100008, false, kHandled, 1u << 24},
        {"ldm r2!, {r3, r4} unaligned", {0xCA18}, 0x20100002, 0x20100008, false, kHandled, 1u << 24},
        {"stmia.w r2, {r3, r4} unaligned", {0xE882, 0x0018}, 0x20100001, 0x20100008, false, kHandled, 1u << 24},
        {"ldrex r3, [r2] unaligned", {0xE852, 0x3F00}, 0x20100002, 0x20100008, false, kHandled, 1u << 24},
        {"ldr r3, [r2, #4] unaligned with UNALIGN_TRP", {0x6853}, 0x20100001, 0x20100008, true, kHandled, 1u << 24},
        {"ldrh.w r3, [r2, #1] unaligned with UNALIGN_TRP", {0xF8B2, 0x3001}, 0x20100000, 0x20100001, true, kHandled, 1u << 24},
    };
    struct Stopped {};
    for (const sim::Machine::Counting mode : {sim::Machine::Counting::PerBlock, sim::Machine::Counting::PerInstruction}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == sim::Machine::Counting::PerBlock ? ", per block" : ", per instruction"));
            sim::Machine m;
            m.setCounting(mode);
            m.map(kCode, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
            m.map(0x20100000, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
            m.write(kCode, kRoutines, sizeof kRoutines);
            std::vector<uint16_t> code = {0x2001, 0x2102, 0x1C64, 0x1C64};
            code.insert(code.end(), c.failing.begin(), c.failing.end());
            code.insert(code.end(), {0x2005, 0x1C64, 0x4770});
            m.write(kRoutine, code.data(), 2 * code.size());
            const uint16_t setCcr[2] = {0x6001, 0x4770};
            m.write(kSetCcr, setCcr, sizeof setCcr);
            for (unsigned n = 2; n < 71; ++n) m.write32(kVectors + 4 * n, kHang | 1);
            m.setVectorTable(kVectors);
            if (c.unalignTrap) {
                // Unaligned, a halfword or word access runs, until the image
                // sets the trap itself, as the core's CCR has it.
                m.call(kRoutine, {0, 0, c.r2, 0});
                m.call(kSetCcr, {0xE000ED14, 0x208});
                EXPECT_EQ(m.call(kLoad, {0xE000ED14}), 0x208u);
            }
            // The block runs through once where it does not fail (translated
            // and counted before), then fails.
            uint32_t stackedPc = 0, frame[8] = {};
            uint64_t counted = 0;
            m.addBreakpoint(kHang, [&] {
                counted = m.instructions();
                m.read(m.reg(sim::CpuReg::Sp), frame, sizeof frame);
                stackedPc = frame[6];
                throw Stopped{};
            });
            if (c.warmR2 != 0) m.call(kRoutine, {0, 0, c.warmR2, 0});
            const uint64_t before = m.instructions();
            try {
                m.call(kRoutine, {0, 0, c.r2, 0});
                ADD_FAILURE() << "no fault";
            } catch (const sim::Fatal& f) {
                ASSERT_NE(c.kind, kHandled) << f.what();
                EXPECT_EQ(unsigned(f.kind), c.kind) << f.what();
                EXPECT_EQ(f.pc, kFailing) << f.what();
                EXPECT_EQ(m.reg(sim::CpuReg::Pc), kFailing);
                EXPECT_EQ(m.instructions() - before, 4u);
                EXPECT_EQ(m.now() - before * sim::kNsPerInstruction, 4 * sim::kNsPerInstruction);
                EXPECT_EQ(m.reg(sim::CpuReg::R0), 1u);
                EXPECT_EQ(m.reg(sim::CpuReg::R1), 2u);
                EXPECT_EQ(m.reg(sim::CpuReg::R2), c.r2);
                EXPECT_EQ(m.reg(sim::CpuReg::R3), 0u);
                EXPECT_NE(std::string(f.what()).find("  at " + sim::hex(kFailing) + ": " + std::string(c.name).substr(0, 4)),
                          std::string::npos)
                    << f.what();
            } catch (const Stopped&) {
                ASSERT_EQ(c.kind, kHandled);
                EXPECT_EQ(stackedPc, kFailing);
                EXPECT_EQ(counted - before, 4u);
                EXPECT_EQ(frame[0], 1u);
                EXPECT_EQ(frame[1], 2u);
                EXPECT_EQ(frame[2], c.r2);
                EXPECT_EQ(frame[3], 0u);
                EXPECT_EQ(m.faultStatus().cfsr, c.cfsr);
                EXPECT_EQ(m.faultStatus().hfsr, 1u << 30);
            }
        }
    }
}

// An alignment site's check follows its code when the host writes other
// code there (as GDB may, after the site was hooked and checked): it reads
// the base register that the new instruction names.
TEST_F(MachineTest, AnAlignmentSiteThatTheHostRewritesIsCheckedAsItsNewCode)
{
    constexpr uint32_t kSite = kCode + 0x300;
    const uint16_t viaR2[2] = {0xCA18, 0x4770};  // ldm r2!, {r3, r4}; bx lr
    m.write(kSite, viaR2, sizeof viaR2);
    for (unsigned n = 2; n < 71; ++n) m.write32(kVectors + 4 * n, kHang | 1);
    struct Faulted {};
    m.addBreakpoint(kHang, [] { throw Faulted{}; });
    // r1 unaligned, r2 aligned: the LDM through r2 runs.
    m.call(kSite, {0, 0x20100002, 0x20100008});
    const uint16_t viaR1 = 0xC918;  // ldm r1!, {r3, r4}
    m.write(kSite, &viaR1, sizeof viaR1);
    EXPECT_THROW(m.call(kSite, {0, 0x20100002, 0x20100008}), Faulted);
    EXPECT_EQ(m.faultStatus().cfsr, 1u << 24);  // UNALIGNED
}

// A site that begins its block is checked by the block hook, with no hook
// of its own; unaligned there it faults at itself all the same, and so it
// does once a block is seen that runs into it from before.
TEST_F(MachineTest, AnAlignmentSiteThatBeginsItsBlockFaultsAtItselfAsOneInsideABlockDoes)
{
    // kAfterBranch: movs r0, #1; b.n kSite
    // kBefore:      movs r0, #2
    // kSite:        ldm r2!, {r3, r4}; adds r0, #1; bx lr
    constexpr uint32_t kAfterBranch = kCode + 0x300;
    constexpr uint32_t kBefore = kAfterBranch + 4;
    constexpr uint32_t kSite = kAfterBranch + 6;
    const uint16_t code[] = {0x2001, 0xE000, 0x2002, 0xCA18, 0x3001, 0x4770};
    struct Faulted {};
    for (const uint32_t unalignedFrom : {kAfterBranch, kBefore}) {
        SCOPED_TRACE(unalignedFrom == kAfterBranch ? "after the branch" : "from the instruction before");
        sim::Machine machine;
        withRoutinesHangingOnFaults(machine);
        machine.write(kAfterBranch, code, sizeof code);
        uint32_t stackedPc = 0;
        uint64_t counted = 0;
        machine.addBreakpoint(kHang, [&] {
            counted = machine.instructions();
            stackedPc = machine.read32(machine.reg(sim::CpuReg::Sp) + 24);
            throw Faulted{};
        });
        EXPECT_EQ(machine.call(kAfterBranch, {0, 0, 0x20100008}), 2u);
        const uint64_t before = machine.instructions();
        EXPECT_THROW(machine.call(unalignedFrom, {0, 0, 0x20100002}), Faulted);
        EXPECT_EQ(stackedPc, kSite);
        EXPECT_EQ(machine.faultStatus().cfsr, 1u << 24);  // UNALIGNED
        EXPECT_EQ(counted - before, unalignedFrom == kAfterBranch ? 2u : 1u);
        // And aligned again, both ways in.
        EXPECT_EQ(machine.call(kAfterBranch, {0, 0, 0x20100008}), 2u);
        EXPECT_EQ(machine.call(kBefore, {0, 0, 0x20100008}), 3u);
    }
}

// What an instruction may write decides which alignment sites after it are
// checked at the start of their block: every register it may write, and
// every register for what is not known (branches too).
TEST(RegistersWritten, EachEncodingNamesTheRegistersItMayWrite)
{
    constexpr uint16_t kAny = 0xFFFF;
    const auto r = [](std::initializer_list<unsigned> regs) {
        uint16_t mask = 0;
        for (unsigned n : regs) mask = static_cast<uint16_t>(mask | 1u << n);
        return mask;
    };
    struct Case {
        const char* name;
        uint16_t first, second;
        uint16_t written;
    };
    const Case cases[] = {
        {"adds r2, #2", 0x3202, 0, r({2})},
        {"cmp r5, #1", 0x2D01, 0, 0},
        {"cmp r0, r1", 0x4288, 0, 0},
        {"muls r0, r1, r0", 0x4348, 0, r({0})},
        {"mov ip, r4", 0x46A4, 0, r({12})},
        {"add r0, pc", 0x4478, 0, r({0})},
        {"ldr r0, [r1, r2]", 0x5888, 0, r({0})},
        {"str r0, [r1, r2]", 0x5088, 0, 0},
        {"ldr r3, [r2, #4]", 0x6853, 0, r({3})},
        {"str r3, [r2, #4]", 0x6053, 0, 0},
        {"ldr r2, [sp]", 0x9A00, 0, r({2})},
        {"sub sp, #8", 0xB082, 0, r({13})},
        {"push {r4, lr}", 0xB510, 0, r({13})},
        {"pop {r4, pc}", 0xBD10, 0, kAny},
        {"nop", 0xBF00, 0, 0},
        {"it eq", 0xBF08, 0, kAny},
        {"ldm r2!, {r3, r4}", 0xCA18, 0, kAny},
        {"b .", 0xE7FE, 0, kAny},
        {"sub.w r1, fp, r5", 0xEBAB, 0x0105, r({1})},
        {"ldrd r3, r0, [r4]", 0xE9D4, 0x3000, r({3, 0})},
        {"ldrd r0, ip, [r4, #4]!", 0xE9F4, 0x0C01, r({0, 12, 4})},
        {"ldr.w ip, [r4, #8]", 0xF8D4, 0xC008, r({12})},
        {"ldr r0, [r1], #4", 0xF851, 0x0B04, r({0, 1})},
        {"str r0, [r1, #-4]!", 0xF841, 0x0D04, r({1})},
        {"mov.w r0, #1", 0xF04F, 0x0001, r({0})},
        {"mul r0, r1, r2", 0xFB01, 0xF002, r({0})},
        {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, r({0, 1})},
        {"bl", 0xF000, 0xF800, kAny},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sim::detail::registersWritten(c.first, c.second), c.written) << c.name;
}

// A site is checked at its block's start only where nothing before it in
// the block may write its base register: here the instruction before makes
// r2 unaligned, or changes another register, or may write any.
TEST_F(MachineTest, AnAlignmentSiteAfterAWriteOfItsBaseRegisterIsCheckedAtItself)
{
    constexpr uint32_t kRoutineAt = kCode + 0x300;
    struct Case {
        const char* name;
        uint16_t before;
        bool faults;
    };
    const Case cases[] = {
        {"adds r2, #2", 0x3202, true},
        {"adds r1, #2", 0x3102, false},
        {"mov r2, r1", 0x460A, true},
        {"ldr r2, [sp]", 0x9A00, true},
        {"str r2, [sp]", 0x9200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine machine;
        withRoutinesHangingOnFaults(machine);
        struct Faulted {};
        machine.addBreakpoint(kHang, [] { throw Faulted{}; });
        // sub sp, #8; str r1, [sp]; <before>; ldm r2!, {r3, r4}; add sp, #8; bx lr
        const uint16_t code[] = {0xB082, 0x9100, c.before, 0xCA18, 0xB002, 0x4770};
        machine.write(kRoutineAt, code, sizeof code);
        // r1 = 0x20100002: unaligned when it reaches r2; r2 aligned, and again after adds r1.
        if (c.faults) {
            EXPECT_THROW(machine.call(kRoutineAt, {0, 0x20100002, 0x20100008}), Faulted);
            EXPECT_EQ(machine.faultStatus().cfsr, 1u << 24);
        } else {
            EXPECT_NO_THROW(machine.call(kRoutineAt, {0, 0x20100002, 0x20100008}));
        }
    }
}

// A site that no check reached for a while loses its hook, so that the
// checks of the busy ones walk fewer hooks; it is hooked again when its
// block runs again, and an unaligned access there still faults.
TEST_F(MachineTest, AnAlignmentSiteUnhookedWhileIdleIsCheckedAgainWhenItRuns)
{
    constexpr uint32_t kIdle = kCode + 0x300;  // ldm r2!, {r3, r4}; bx lr
    constexpr uint32_t kBusy = kCode + 0x340;  // 1: mov r1, r2; ldm r1!, {r3}; subs r0, #1; bne 1b; bx lr
    const uint16_t idle[2] = {0xCA18, 0x4770};
    const uint16_t busy[5] = {0x4611, 0xC908, 0x3801, 0xD1FB, 0x4770};
    m.write(kIdle, idle, sizeof idle);
    m.write(kBusy, busy, sizeof busy);
    for (unsigned n = 2; n < 71; ++n) m.write32(kVectors + 4 * n, kHang | 1);
    struct Faulted {};
    m.addBreakpoint(kHang, [] { throw Faulted{}; });
    m.call(kIdle, {0, 0, 0x20100008});
    // Each call a run of its own, checked tens of thousands of times: the
    // idle site has had none in the second.
    for (int run = 0; run < 2; ++run) m.call(kBusy, {40'000, 0, 0x20100010});
    EXPECT_THROW(m.call(kIdle, {0, 0, 0x20100002}), Faulted);
    EXPECT_EQ(m.faultStatus().cfsr, 1u << 24);  // UNALIGNED
}

// The image reads the system control space as the core stands: the SCB's
// identification and state, SysTick's reload, control and calibration.
TEST_F(MachineTest, TheImageReadsTheSystemControlBlockAndSysTick)
{
    m.startSysTick(10 * sim::kNsPerMs);
    const std::vector<std::pair<uint32_t, uint32_t>> registers = {
        {0xE000ED00, 0x412FC231},  // CPUID: Cortex-M3 r2p1
        {0xE000ED04, 0x00000800},  // ICSR: thread mode, nothing pending
        {0xE000ED08, kVectors},    // VTOR
        {0xE000ED0C, 0xFA050000},  // AIRCR
        {0xE000ED14, 0x00000200},  // CCR: 8-byte aligned frames
        {0xE000ED24, 0},           // SHCSR
        {0xE000ED28, 0},           // CFSR
        {0xE000ED2C, 0},           // HFSR
        {0xE000E010, 7},           // SysTick CTRL: on, interrupting, core clock
        {0xE000E014, 499'999},     // LOAD: 10 ms at 50 MHz
        {0xE000E01C, 0x8007A11F},  // CALIB
    };
    for (const auto& [address, value] : registers) EXPECT_EQ(m.call(kLoad, {address}), value) << sim::hex(address);
    const uint32_t val = m.call(kLoad, {0xE000E018});
    EXPECT_LT(val, 500'000u);
    EXPECT_GT(val, 499'000u) << "a few instructions into the period";
}

TEST_F(MachineTest, WriteToCodeIsAProtectedAccess)
{
    EXPECT_EQ(fatalKindOf(kDev, {kCode + 0x800}), sim::Fatal::Kind::ProtectedAccess);
}

// The engine runs on the machine's own TLB, which leaves the invalid-access
// hook off data memory; what a branch there does is still the core's: an
// even target clears the Thumb bit, which faults before any fetch (the
// engine may stop at the target or report its fetch first), and an odd one
// fetches from memory that holds no code.
TEST_F(MachineTest, ABranchIntoDataMemoryFaultsAsTheThumbBitSays)
{
    struct Case {
        uint32_t target;
        sim::Fatal::Kind kind;
        const char* cause;
    };
    const Case cases[] = {
        {0x20100000, sim::Fatal::Kind::StuckInHandler, "invalid state (branch to a non-Thumb address) at 0x20100000"},
        {0x20100001, sim::Fatal::Kind::ProtectedAccess, "instruction fetch at 0x20100000 not allowed there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::hex(c.target));
        sim::Machine machine;
        withRoutinesHangingOnFaults(machine);
        try {
            machine.call(kVia, {0, c.target});
            ADD_FAILURE() << "the run went on";
        } catch (const sim::Fatal& f) {
            EXPECT_EQ(f.kind, c.kind) << f.what();
            EXPECT_NE(std::string(f.what()).find(c.cause), std::string::npos) << f.what();
        }
    }
}

// Stores into data memory take the engine's fast path once its page is in
// the TLB: the image and the host see the same bytes either way, each the
// other's last store, in every page.
TEST_F(MachineTest, StoresOfTheImageAndTheHostReadBackTheSameFromBoth)
{
    for (uint32_t at : {0x20100000u, 0x20100400u, 0x20100800u, 0x20100FF8u}) {
        SCOPED_TRACE(sim::hex(at));
        m.write32(at, 41);
        EXPECT_EQ(m.call(kDev, {at}), 42u) << "the image reads the host's store";
        EXPECT_EQ(m.read32(at + 4), 42u) << "the host reads the image's store";
        m.write32(at + 4, 7);
        EXPECT_EQ(m.call(kLoad, {at + 4}), 7u) << "the image reads the host's store over its own";
    }
    EXPECT_EQ(m.call(kChoose, {0}), 1u) << "the code still runs";
}

}  // namespace
