// The message queue of the real image in the emulated panel: its mutex on the
// core's exclusive byte load and store, and the tick preempting the thread.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "panel.h"
#include "quiet_panel.h"
#include "panel/widget.h"

namespace {

constexpr uint32_t kRecords = 0x20100000;  // test-made widget records, outside the image

class QueueOnImage : public ::testing::Test {
protected:
    std::ostringstream log;
    sim::Panel panel{test::quietPanel(log)};
    sim::Machine& m = panel.machine();
    std::vector<std::string> events;

    QueueOnImage()
    {
        panel.boot();        // frame 1 is shown: a tick at a count of 10 queues a scan
        m.startSysTick(0);   // from here a tick comes only where a test delivers one
        panel.call("RAM_WidgetMessageQueueClear");
        m.map(kRecords, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
        m.addBreakpoint(panel.symbol("SysTickIntHandler") & ~1u, [this] { events.push_back("tick"); });
    }

    uint32_t mutexAddress() { return panel.symbol("g_ucMQMutex"); }
    uint8_t mutexByte() { return m.read8(mutexAddress()); }
    uint32_t waiting() { return (panel.read32("g_ulMQWrite") - panel.read32("g_ulMQRead")) & 0xF; }
    // A field of the newest entry, at its offset in the image's 20-byte QueuedMessage.
    enum : uint32_t { kWidgetField = 4, kMessageField = 8, kParam1Field = 12 };
    uint32_t newest(uint32_t field)
    {
        return panel.read32("g_pMQ", 20 * ((panel.read32("g_ulMQWrite") - 1) & 0xF) + field);
    }

    // The exclusive byte store in RAM_WidgetMutexGet (STREXB, encoding T1).
    uint32_t exclusiveStore()
    {
        const uint32_t start = panel.symbol("RAM_WidgetMutexGet") & ~1u;
        const uint32_t size = panel.symbolSize("RAM_WidgetMutexGet");
        for (uint32_t at = start; at + 4 <= start + size; at += 2) {
            if ((m.read16(at) & 0xFFF0) == 0xE8C0 && (m.read16(at + 2) & 0x0FF0) == 0x0F40) return at;
        }
        ADD_FAILURE() << "RAM_WidgetMutexGet has no STREXB";
        return 0;
    }

    // A widget record whose procedure is host code.
    uint32_t hostWidget(uint32_t at, const std::string& name, std::function<uint32_t()> proc)
    {
        const uint32_t trap = m.addTrap(name, [this, proc] { m.returnFromService(proc()); });
        const uint32_t record[8] = {32, 0, 0, 0, 0, 0, 0, trap};
        m.write(at, record, sizeof record);
        return at;
    }
    uint32_t add(uint32_t widget, uint32_t message, uint32_t param1, uint32_t param2)
    {
        return panel.call("RAM_WidgetMessageQueueAdd", {widget, message, param1, param2, 0, 0});
    }
};

TEST_F(QueueOnImage, MutexGetTakesAFreeByteWithTheExclusivePairAndRefusesAHeldOne)
{
    ASSERT_EQ(mutexByte(), 0u);
    EXPECT_EQ(panel.call("RAM_WidgetMutexGet", {mutexAddress()}), 0u);
    EXPECT_EQ(mutexByte(), 1u);
    EXPECT_EQ(panel.call("RAM_WidgetMutexGet", {mutexAddress()}), 1u);
    EXPECT_EQ(mutexByte(), 1u);
    panel.call("RAM_WidgetMutexPut", {mutexAddress()});
    EXPECT_EQ(mutexByte(), 0u);
}

TEST_F(QueueOnImage, TickBetweenTheExclusiveLoadAndStoreMakesTheAddFailAndLeavesTheMutexFree)
{
    struct Case {
        uint32_t countBefore;
        bool tickQueuesScan;
    };
    for (const Case test : {Case{0, false}, Case{9, true}}) {
        SCOPED_TRACE(test.tickQueuesScan ? "the tick queues its own scan" : "the tick queues nothing");
        panel.call("RAM_WidgetMessageQueueClear");
        panel.write32("g_TimerTicksCount", test.countBefore);
        events.clear();
        const uint32_t store = exclusiveStore();
        m.addBreakpoint(store, [&] {
            events.push_back("at STREXB, mutex " + std::to_string(mutexByte()));
            m.removeBreakpoint(store);  // the tick's own add passes here too
            m.pendException(sim::EXC_SYSTICK);
        });

        EXPECT_EQ(add(panel.symbol("g_sRoot"), MSG_PAINT, 0x11, 0x22), 0u);

        EXPECT_EQ(events, (std::vector<std::string>{"at STREXB, mutex 0", "tick"}));
        EXPECT_EQ(panel.read32("g_TimerTicksCount"), test.countBefore + 1);
        EXPECT_EQ(mutexByte(), 0u) << "the mutex is not left held";
        ASSERT_EQ(waiting(), test.tickQueuesScan ? 1u : 0u) << "the thread's message is not queued";
        if (test.tickQueuesScan) {
            EXPECT_EQ(newest(kMessageField), MSG_SCAN);
            EXPECT_EQ(newest(kWidgetField), 0u) << "for the null widget";
        }

        // Nothing is left behind: the next add goes in.
        EXPECT_EQ(add(panel.symbol("g_sRoot"), MSG_PAINT, 0x33, 0x44), 1u);
        EXPECT_EQ(newest(kParam1Field), 0x33u);
        EXPECT_EQ(mutexByte(), 0u);
    }
}

TEST_F(QueueOnImage, MessageThatTheTickAddsWhileADrainRunsIsDeliveredByTheSameDrain)
{
    const uint32_t widget = hostWidget(kRecords, "widget proc", [this] {
        events.push_back("widget " + std::to_string(m.arg(1)) + " " + std::to_string(m.arg(2)));
        m.pendException(sim::EXC_SYSTICK);  // arrives as the procedure returns
        return 0u;
    });
    const uint32_t nullHandler = m.addTrap("null handler", [this] {
        events.push_back("null " + std::to_string(m.arg(0)) + " " + std::to_string(m.arg(1)));
        m.returnFromService(1);
    });
    panel.call("RAM_RegisterNullWidgetMsgProc", {nullHandler});
    panel.write32("g_TimerTicksCount", 9);
    ASSERT_EQ(add(widget, MSG_TIMER, 5, 6), 1u);
    const uint64_t sendsBefore = panel.resident().count("WidgetMessageSendPreOrder");

    panel.call("RAM_WidgetMessageQueueProcess");

    EXPECT_EQ(events, (std::vector<std::string>{"widget 4097 5", "tick", "null 0 0"}));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(panel.resident().count("WidgetMessageSendPreOrder") - sendsBefore, 2u)
        << "both deliveries go through the slot";
}

}  // namespace
