// Preemption sweeps of the message queue on the real image: an interrupt
// that adds a message (the tick, the touch screen's) taken at every
// instruction boundary of RAM_WidgetMessageQueueAdd and of the drain, one
// run per boundary, instructions counted one by one. After each run no entry
// that an add took is missing or there twice, every entry holds the fields
// of one add, and the adders' mutex is free.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "panel.h"
#include "quiet_panel.h"
#include "panel/widget.h"

namespace {

constexpr uint32_t kRecords = 0x20100000;  // test-made records, outside the image
constexpr uint32_t kWidget = kRecords;
constexpr uint32_t kCalibration = kRecords + 0x100;
constexpr unsigned kTouchInterrupt = 17;

struct Entry {
    uint32_t flags, widget, message, param1, param2;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << "{flags " << e.flags << ", widget " << std::hex << e.widget << std::dec << ", message " << e.message
              << ", " << e.param1 << ", " << e.param2 << "}";
}

// The converter and port pins of the touch screen as registers that hold
// what is written, with a conversion result above the press threshold: the
// touch interrupt's last step then reports the kept point.
class PressedConverter : public sim::Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0xA8 ? 600 : registers_[offset]; }
    void write(uint32_t offset, unsigned, uint32_t value) override { registers_[offset] = value; }

private:
    std::map<uint32_t, uint32_t> registers_;
};

class QueueSweep : public ::testing::Test {
protected:
    std::ostringstream log;
    sim::Panel panel{test::quietPanel(log)};
    sim::Machine& m = panel.machine();
    PressedConverter port, converter;
    std::vector<Entry> delivered;
    bool interrupted = false;
    uint64_t interruptedAt = 0;  // instructions into the run
    uint8_t mutexAtInterrupt = 0;
    uint64_t runStart = 0;

    QueueSweep()
    {
        panel.boot();
        m.startSysTick(0);  // interrupts come only where the sweep puts them
        m.setCounting(sim::Machine::Counting::PerInstruction);
        m.map(kRecords, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
        m.addPeripheral(0x40024000, 0x1000, port);
        m.addPeripheral(0x40038000, 0x1000, converter);

        // Deliveries to the test widget and to the null widget are recorded.
        const uint32_t proc = m.addTrap("test widget", [this] {
            delivered.push_back({0, m.arg(0), m.arg(1), m.arg(2), m.arg(3)});
            m.returnFromService(1);
        });
        const uint32_t record[8] = {32, 0, 0, 0, 0, 0, 0, proc};
        m.write(kWidget, record, sizeof record);
        const uint32_t nullProc = m.addTrap("null widget", [this] {
            delivered.push_back({0, m.arg(0), m.arg(1), m.arg(2), m.arg(3)});
            m.returnFromService(1);
        });
        panel.call("RAM_RegisterNullWidgetMsgProc", {nullProc});
        // Moves go to the widget that captured the pointer: the test widget.
        panel.write32("g_pPointerWidget", kWidget);

        // The touch sampler reports through the bound pointer slot with an
        // identity calibration.
        const int32_t identity[7] = {1, 0, 0, 0, 1, 0, 1};
        m.write(kCalibration, identity, sizeof identity);
        panel.write32("g_plParmSet", kCalibration);
        panel.write32("g_pfnTSHandler", panel.read32("WidgetPointerMessage"));

        const auto entered = [this] {
            interrupted = true;
            interruptedAt = m.instructions() - runStart;
            mutexAtInterrupt = mutexByte();
        };
        m.addBreakpoint(panel.symbol("SysTickIntHandler") & ~1u, entered);
        m.addBreakpoint(panel.symbol("TouchScreenIntHandler") & ~1u, entered);
    }

    uint8_t mutexByte() { return m.read8(panel.symbol("g_ucMQMutex")); }

    std::vector<Entry> queued()
    {
        std::vector<Entry> entries;
        const uint32_t write = panel.read32("g_ulMQWrite");
        for (uint32_t read = panel.read32("g_ulMQRead"); read != write; read = (read + 1) % MQ_ENTRIES) {
            Entry e;
            m.read(panel.symbol("g_pMQ") + 20 * read, &e, sizeof e);
            entries.push_back(e);
        }
        return entries;
    }
    void queue(const std::vector<Entry>& entries)
    {
        panel.write32("g_ulMQRead", 0);
        for (size_t i = 0; i < entries.size(); ++i) m.write(panel.symbol("g_pMQ") + uint32_t(20 * i), &entries[i], 20);
        panel.write32("g_ulMQWrite", uint32_t(entries.size()));
    }

    // The next tick queues a scan for the null widget.
    void armTick() { panel.write32("g_TimerTicksCount", 9); }
    // The next touch interrupt completes a pair of a held press and reports
    // the point kept from the pair before: a move to (123, 45).
    void armTouch()
    {
        panel.write32("g_ulTSState", 2);
        m.write8(panel.symbol("g_cState"), 0x83);  // press confirmed
        m.write8(panel.symbol("g_cIndex"), 0);
        const int16_t kept[8] = {123, 45, 0, 0, 0, 0, 0, 0};
        m.write(panel.symbol("g_psSamples"), kept, sizeof kept);
        m.write16(panel.symbol("g_sTouchX"), 600);
    }

    // Instructions that `run` executes with no interrupt.
    uint64_t length(const std::function<void()>& prepare, const std::function<void()>& run)
    {
        prepare();
        const uint64_t start = m.instructions();
        run();
        return m.instructions() - start;
    }

    // For each boundary k of `run` (before its instruction k): prepare(),
    // then run() with `raise` pending after k instructions, then check(k).
    void sweep(const std::function<void()>& prepare, const std::function<void()>& run,
               const std::function<void()>& raise, const std::function<void(uint64_t)>& check)
    {
        const uint64_t n = length(prepare, run);
        ASSERT_GT(n, 10u);
        for (uint64_t k = 0; k < n; ++k) {
            SCOPED_TRACE("interrupt before instruction " + std::to_string(k) + " of " + std::to_string(n));
            prepare();
            delivered.clear();
            interrupted = false;
            runStart = m.instructions();
            // Events fall due between instructions; the first boundary is
            // the call's own start, where a pending interrupt is taken first.
            uint64_t event = 0;
            if (k == 0) {
                raise();
            } else {
                event = m.schedule(k * sim::kNsPerInstruction, raise);
            }
            run();
            if (event != 0) m.cancel(event);
            ASSERT_TRUE(interrupted);
            // Where k falls on the call into a resident service (host code,
            // no boundary of the image inside) it is taken right after.
            EXPECT_GE(interruptedAt, k);
            EXPECT_LE(interruptedAt, k + 2);
            EXPECT_EQ(mutexByte(), 0u) << "the mutex is left held";
            check(k);
            if (HasFailure()) return;  // one boundary's report is enough
        }
    }

    uint32_t add(const Entry& e)
    {
        return panel.call("RAM_WidgetMessageQueueAdd", {e.widget, e.message, e.param1, e.param2, 0, 0});
    }
    void drain() { panel.call("RAM_WidgetMessageQueueProcess"); }

};

size_t count(const std::vector<Entry>& entries, const Entry& e)
{
    return size_t(std::count(entries.begin(), entries.end(), e));
}

const Entry kScan{0, 0, MSG_SCAN, 0, 0};
const Entry kTouchMove{MQ_POST_ORDER | MQ_STOP_ON_CLAIM, 0, MSG_POINTER_MOVE, 123, 45};  // widget: g_sRoot
const std::vector<Entry> kThree = {
    {0, kWidget, MSG_PAINT, 1, 2}, {0, kWidget, MSG_TIMER, 3, 4}, {0, kWidget, MSG_PAINT, 5, 6}};

// The interrupt's add is refused while the thread holds the mutex (that
// message is lost by design); otherwise its entry is there once.
void expectAddOutcome(const std::vector<Entry>& entries, const Entry& mine, uint32_t added, const Entry& theirs,
                      bool theirsRefused)
{
    EXPECT_EQ(count(entries, mine), added) << "the thread's entry";
    EXPECT_EQ(count(entries, theirs), theirsRefused ? 0u : 1u) << "the interrupt's entry";
    EXPECT_EQ(entries.size(), added + (theirsRefused ? 0u : 1u)) << "nothing else, nothing torn";
}

TEST_F(QueueSweep, TickAtEveryInstructionOfAnAddLosesDuplicatesAndTearsNothing)
{
    const Entry mine{0, kWidget, MSG_PAINT, 0x1111, 0x2222};
    uint32_t added = 0;
    std::map<std::string, int> outcomes;
    sweep([&] {
              queue({});
              armTick();
          },
          [&] { added = add(mine); }, [&] { m.pendException(sim::EXC_SYSTICK); },
          [&](uint64_t) {
              expectAddOutcome(queued(), mine, added, kScan, mutexAtInterrupt != 0);
              // The add fails only where the tick's own add takes the mutex
              // between the thread's exclusive load and store.
              if (added == 0) {
                  EXPECT_EQ(mutexAtInterrupt, 0u);
              }
              ++outcomes[added == 0 ? "add failed" : mutexAtInterrupt != 0 ? "tick refused" : "both added"];
          });
    // The sweep passes through the mutex's whole window and the exclusive pair.
    EXPECT_EQ(outcomes.size(), 3u);
}

TEST_F(QueueSweep, TickAtEveryInstructionOfADrainIsDeliveredOnceAfterTheEntriesBefore)
{
    int leftForNext = 0;
    sweep(
        [&] {
            queue(kThree);
            armTick();
        },
        [&] { drain(); }, [&] { m.pendException(sim::EXC_SYSTICK); },
        [&](uint64_t) {
            // The scan comes last, delivered by this drain or left for the
            // next one (deliveries are recorded without flags).
            const std::vector<Entry> left = queued();
            leftForNext += left.empty() ? 0 : 1;
            std::vector<Entry> expected = kThree;
            if (!left.empty()) {
                EXPECT_EQ(left, std::vector<Entry>{kScan});
            } else {
                expected.push_back(kScan);
            }
            EXPECT_EQ(delivered, expected);
        });
    EXPECT_GT(leftForNext, 0) << "a tick after the drain's last look at the write index";
}

TEST_F(QueueSweep, TouchInterruptAtEveryInstructionOfAnAddOrADrainLosesDuplicatesAndTearsNothing)
{
    const uint32_t root = panel.symbol("g_sRoot");
    Entry move = kTouchMove;
    move.widget = root;

    // Against an add of a move: both would merge into the newest move, so a
    // torn entry would show as the thread's x with the interrupt's y.
    const Entry older{MQ_POST_ORDER | MQ_STOP_ON_CLAIM, root, MSG_POINTER_MOVE, 7, 8};
    const Entry mine{MQ_POST_ORDER | MQ_STOP_ON_CLAIM, root, MSG_POINTER_MOVE, 200, 100};
    uint32_t added = 0;
    sweep(
        [&] {
            queue({{0, kWidget, MSG_PAINT, 1, 2}, older});
            armTouch();
        },
          [&] {
              added = panel.call("RAM_WidgetMessageQueueAdd", {root, MSG_POINTER_MOVE, 200, 100, 1, 1});
          },
          [&] { m.raiseInterrupt(kTouchInterrupt); },
          [&](uint64_t) {
              const std::vector<Entry> entries = queued();
              ASSERT_EQ(entries.size(), 2u) << "moves merge into the newest move";
              EXPECT_EQ(entries[0], (Entry{0, kWidget, MSG_PAINT, 1, 2}));
              // The later successful add wins; a refused one leaves the entry as it was.
              const Entry& last = entries[1];
              EXPECT_TRUE(last == mine || last == move || last == older) << last;
              if (mutexAtInterrupt != 0) {
                  EXPECT_EQ(added, 1u);
                  EXPECT_EQ(last, mine) << "the interrupt's move is refused while the thread holds the mutex";
              }
              if (added == 0) {
                  EXPECT_EQ(last, move);
              }
          });

    // Against a drain: the move is delivered once after the entries before
    // it, or left for the next drain (deliveries are recorded without flags).
    sweep(
        [&] {
            queue(kThree);
            armTouch();
        },
        [&] { drain(); }, [&] { m.raiseInterrupt(kTouchInterrupt); },
        [&](uint64_t) {
            const std::vector<Entry> left = queued();
            std::vector<Entry> expected = kThree;
            if (!left.empty()) {
                EXPECT_EQ(left, std::vector<Entry>{move});
            } else {
                expected.push_back({0, kWidget, MSG_POINTER_MOVE, 123, 45});
            }
            EXPECT_EQ(delivered, expected);
        });
}

}  // namespace
