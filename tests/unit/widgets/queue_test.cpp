// The message queue: adding with the mutex, the pointer-move merge, the ring's
// bounds, draining through the delivery slots, and the mutex itself.

#include "widget_fixture.h"

namespace {

// Describes one ring entry by its position. Widget and flags are missing because place fills them
// in the same way for all entries.
struct Entry {
    uint32_t index;
    uint32_t message;
    uint32_t param1;
    uint32_t param2;
};

// A delivery as it reached a send slot.
struct Sent {
    std::string slot;  // "pre" or "post"
    Widget* widget;
    uint32_t message;
    uint32_t param1;
    uint32_t stop;
    // Compares the widget by address. The vector comparisons in the tests rely on this operator.
    bool operator==(const Sent&) const = default;
};

// Found by GoogleTest when it prints a failed comparison, which would otherwise show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const Sent& s)
{
    return out << s.slot << "(" << s.widget << ", " << s.message << ", " << s.param1 << ", stop " << s.stop << ")";
}

class Queue : public WidgetRuntime {
public:
    // The delivery and mutex slots are plain function pointers without a context argument, so the
    // static functions installed in them reach the running test through this pointer.
    static inline Queue* self = nullptr;

    std::vector<Sent> sent;
    std::vector<std::string> mutexCalls;
    // Called by a send slot after recording, as a message procedure would run.
    void (*duringDelivery)(Queue&, const Sent&) = nullptr;
    // What the recording mutexGet returns: zero grants the mutex and any other value refuses it.
    uint32_t mutexAnswer = 0;
    Probe target = probe("T");

    Queue()
    {
        self = this;
        reset();
    }

    // Deliveries reach the recording send slots.
    void reset()
    {
        // The slots are set after the runtime reset so that the recording versions are the ones
        // left in place. The delivery hook, the mutex calls and the mutex answer are not reset
        // here.
        resetRuntime();
        WidgetMessageSendPreOrder = sendPre;
        WidgetMessageSendPostOrder = sendPost;
        sent.clear();
    }

    static uint32_t record(const char* slot, Widget* w, uint32_t message, uint32_t param1, uint32_t stop)
    {
        const Sent s{slot, w, message, param1, stop};
        // Recorded before the hook runs, so a delivery caused by the hook comes later in the list.
        // The hook gets the local copy, since a reference into the vector could dangle once the
        // vector grows.
        self->sent.push_back(s);
        if (self->duringDelivery != nullptr) self->duringDelivery(*self, s);
        return 1;
    }
    static uint32_t sendPre(Widget* w, uint32_t message, uint32_t param1, uint32_t, uint32_t stop)
    {
        return record("pre", w, message, param1, stop);
    }
    static uint32_t sendPost(Widget* w, uint32_t message, uint32_t param1, uint32_t, uint32_t stop)
    {
        return record("post", w, message, param1, stop);
    }
    static uint32_t mutexGet(uint8_t* mutex)
    {
        // A call with any other mutex gets its own text, so it fails the comparison with the
        // expected list.
        self->mutexCalls.push_back(mutex == &g_ucMQMutex ? "get" : "get other");
        return self->mutexAnswer;
    }
    static void mutexPut(uint8_t* mutex) { self->mutexCalls.push_back(mutex == &g_ucMQMutex ? "put" : "put other"); }

    // Sets up a ring state directly, without going through add. Entries may lie outside the
    // waiting range, which is how stale ones are made. Entries that are not listed keep their
    // contents.
    void place(uint32_t read, uint32_t write, const std::vector<Entry>& entries)
    {
        g_ulMQRead = read;
        g_ulMQWrite = write;
        for (const Entry& e : entries) g_pMQ[e.index] = QueuedMessage{0, &target.base, e.message, e.param1, e.param2};
    }
    // The unsigned difference is taken modulo 16, so it holds across the wrap: read 14 and write 0
    // give 2. Equal indexes count as empty.
    uint32_t waiting() const { return (g_ulMQWrite - g_ulMQRead) & 0xF; }
    // Queues for the test's own widget with both flags zero, which is why pre describes the
    // matching delivery with slot "pre" and stop 0.
    uint32_t add(uint32_t message, uint32_t param1 = 0, uint32_t param2 = 0)
    {
        return RAM_WidgetMessageQueueAdd(&target.base, message, param1, param2, 0, 0);
    }
    Sent pre(uint32_t message, uint32_t param1 = 0) const
    {
        // The cast is needed because a const method sees the widget as const while Sent holds a
        // plain pointer. The pointer is only compared and printed.
        return Sent{"pre", const_cast<Widget*>(&target.base), message, param1, 0};
    }
};

TEST_F(Queue, HoldsFifteenMessagesAndRefusesTheSixteenthUnchanged)
{
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(add(MSG_PAINT, i, 100 + i), 1u) << i;
    // A sixteenth message would bring the write index round to the read index, and a full ring
    // would then look empty.
    EXPECT_EQ(add(MSG_TIMER, 99, 99), 0u);
    EXPECT_EQ(waiting(), 15u);
    // Checks after the refusal that all fifteen entries are as they were queued and that no 99 got
    // in.
    for (uint32_t i = 0; i < 15; ++i) {
        const QueuedMessage& e = g_pMQ[i];
        EXPECT_EQ(e.Message, MSG_PAINT);
        EXPECT_EQ(e.Param1, i);
        EXPECT_EQ(e.Param2, 100 + i);
    }
    EXPECT_EQ(g_ucMQMutex, 0u) << "a refused add releases the mutex";
}

TEST_F(Queue, PointerMoveMergesOnlyIntoAWaitingNewestMove)
{
    struct Case {
        const char* what;
        uint32_t read, write;
        std::vector<Entry> entries;
        uint32_t waitingAfter;
        bool merged;
        Entry check;  // the merged or appended entry afterwards
    };
    // Fourteen paints and a move at index 14 fill the ring, with read 0 and write 15. A merge
    // needs no free entry, so it must still succeed.
    std::vector<Entry> fullEndingInMove;
    for (uint32_t i = 0; i < 14; ++i) fullEndingInMove.push_back({i, MSG_PAINT, 0, 0});
    fullEndingInMove.push_back({14, MSG_POINTER_MOVE, 1, 1});
    // The newest entry is the one just before the write index, modulo 16: with write 0 that is
    // entry 15, and the move lying in entry 0 is stale and must not change. With read and write
    // both 3, the move in entry 2 has already been consumed, so the new one is appended even
    // though its neighbour is a move.
    const Case cases[] = {
        {"a move after a move updates it", 0, 1, {{0, MSG_POINTER_MOVE, 1, 1}}, 1, true, {0, MSG_POINTER_MOVE, 50, 60}},
        {"a move merges into a full queue", 0, 15, fullEndingInMove, 15, true, {14, MSG_POINTER_MOVE, 50, 60}},
        {"a move after a press is appended", 0, 1, {{0, MSG_POINTER_DOWN, 1, 1}}, 2, false,
         {1, MSG_POINTER_MOVE, 50, 60}},
        {"a move into an empty queue is appended", 4, 4, {}, 1, false, {4, MSG_POINTER_MOVE, 50, 60}},
        {"a consumed move is not merged into", 3, 3, {{2, MSG_POINTER_MOVE, 1, 1}}, 1, false,
         {3, MSG_POINTER_MOVE, 50, 60}},
        {"with the write index at 0 the newest entry is 15", 14, 0,
         {{14, MSG_PAINT, 0, 0}, {15, MSG_POINTER_MOVE, 1, 1}, {0, MSG_POINTER_MOVE, 7, 7}}, 2, true,
         {15, MSG_POINTER_MOVE, 50, 60}},
        {"with the write index at 0 and a newest paint, the move goes to entry 0", 14, 0,
         {{14, MSG_POINTER_MOVE, 1, 1}, {15, MSG_PAINT, 0, 0}}, 3, false, {0, MSG_POINTER_MOVE, 50, 60}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        reset();
        place(test.read, test.write, test.entries);
        // A second widget, so the entry shows whether its old widget was kept by a merge or the
        // new one was written by an append.
        Probe other = probe("other");
        // Taken after place, so each entry except the expected one can be compared byte for byte,
        // stale ones included.
        const std::vector<QueuedMessage> before(std::begin(g_pMQ), std::end(g_pMQ));
        EXPECT_EQ(RAM_WidgetMessageQueueAdd(&other.base, MSG_POINTER_MOVE, 50, 60, 1, 1), 1u);
        EXPECT_EQ(waiting(), test.waitingAfter);
        for (uint32_t i = 0; i < MQ_ENTRIES; ++i) {
            const QueuedMessage& e = g_pMQ[i];
            if (i != test.check.index) {
                EXPECT_EQ(std::memcmp(&e, &before[i], sizeof e), 0) << "entry " << i << " changed";
                continue;
            }
            EXPECT_EQ(e.Message, test.check.message);
            EXPECT_EQ(e.Param1, test.check.param1);
            EXPECT_EQ(e.Param2, test.check.param2);
            // A merge keeps the entry's flags and widget; an append writes its own.
            EXPECT_EQ(e.Widget, test.merged ? &target.base : &other.base);
            EXPECT_EQ(e.Flags, test.merged ? 0u : 3u);
        }
        EXPECT_EQ(g_ucMQMutex, 0u);
    }
}

TEST_F(Queue, FlagsEncodeAnyNonZeroPostOrderAndStopArguments)
{
    struct Case {
        uint32_t postOrder, stop, flags;
        Sent delivered;
    };
    Widget* const t = &target.base;
    // Post-order is bit 0 and stop is bit 1, set for any non-zero argument: 7 and 9 give 3, and
    // 0x80000000 still gives bit 0. On delivery the stop argument comes back as plain 1, whatever
    // value was queued.
    const Case cases[] = {
        {0, 0, 0x0, {"pre", t, MSG_PAINT, 0, 0}},           {1, 0, 0x1, {"post", t, MSG_PAINT, 0, 0}},
        {0x80000000u, 0, 0x1, {"post", t, MSG_PAINT, 0, 0}}, {0, 1, 0x2, {"pre", t, MSG_PAINT, 0, 1}},
        {0, 0xFFFFFFFFu, 0x2, {"pre", t, MSG_PAINT, 0, 1}},  {7, 9, 0x3, {"post", t, MSG_PAINT, 0, 1}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "post-order " << test.postOrder << ", stop " << test.stop);
        sent.clear();
        // The entry the add will fill. The ring is not reset between rows, so this moves on by one
        // each time.
        const uint32_t at = g_ulMQWrite;
        EXPECT_EQ(RAM_WidgetMessageQueueAdd(t, MSG_PAINT, 0, 0, test.postOrder, test.stop), 1u);
        EXPECT_EQ(g_pMQ[at].Flags, test.flags);
        RAM_WidgetMessageQueueProcess();
        EXPECT_EQ(sent, std::vector<Sent>{test.delivered});
    }
}

TEST_F(Queue, ProcessDeliversTheFirstScanOfEachCallOnly)
{
    add(MSG_SCAN, 1);
    add(MSG_TIMER, 2);
    add(MSG_SCAN, 3);
    RAM_WidgetMessageQueueProcess();
    // The second scan is missing from the deliveries, yet the queue ends up empty, so it was
    // dropped and not kept for the next call.
    EXPECT_EQ(sent, (std::vector<Sent>{pre(MSG_SCAN, 1), pre(MSG_TIMER, 2)}));
    EXPECT_EQ(waiting(), 0u);

    sent.clear();
    // The limit starts afresh with each call, so this scan is delivered.
    add(MSG_SCAN, 4);
    RAM_WidgetMessageQueueProcess();
    EXPECT_EQ(sent, std::vector<Sent>{pre(MSG_SCAN, 4)});
}

TEST_F(Queue, ProcessConsumesEachEntryBeforeDeliveringItAndDeliversWhatDeliveryAdds)
{
    // Starting at 14 puts the paint in entry 14 and the timer in entry 15, so the read index is
    // seen as 15 during the first delivery and wraps to 0 before the second.
    place(14, 14, {});
    add(MSG_PAINT, 1);
    duringDelivery = [](Queue& q, const Sent& s) {
        EXPECT_EQ(g_ulMQRead, (s.param1 == 1 ? 15u : 0u)) << "consumed before delivery";
        // Added on the paint only. Since the same call also delivers what is added, adding on
        // every delivery would keep it running without end. The add succeeds here, so the queue's
        // mutex is free during delivery.
        if (s.param1 == 1) q.add(MSG_TIMER, 2);
    };
    RAM_WidgetMessageQueueProcess();
    EXPECT_EQ(sent, (std::vector<Sent>{pre(MSG_PAINT, 1), pre(MSG_TIMER, 2)}));
    EXPECT_EQ(g_ulMQRead, 0u);
    EXPECT_EQ(g_ulMQWrite, 0u);
}

TEST_F(Queue, ProcessExDeliversOneCodeInOrderAndDiscardsTheRest)
{
    struct Case {
        const char* what;
        uint32_t start;
        std::vector<uint32_t> queued;
        uint32_t code;
        std::vector<uint32_t> delivered;  // param1 of each delivered entry
    };
    const Case cases[] = {
        {"only the paint is delivered", 0, {MSG_SCAN, MSG_PAINT, MSG_TIMER}, MSG_PAINT, {1}},
        {"scans are not limited", 0, {MSG_SCAN, MSG_PAINT, MSG_SCAN}, MSG_SCAN, {0, 2}},
        {"across the wrap, in queue order", 14, {MSG_PAINT, MSG_TIMER, MSG_PAINT, MSG_PAINT}, MSG_PAINT, {0, 2, 3}},
        {"an empty queue delivers nothing", 9, {}, MSG_PAINT, {}},
        {"no message of the code", 5, {MSG_SCAN, MSG_TIMER}, MSG_PAINT, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        reset();
        place(test.start, test.start, {});
        // Param1 is the position in the queue, so the delivered list names the entries that got
        // through and their order.
        for (uint32_t i = 0; i < test.queued.size(); ++i) add(test.queued[i], i);
        RAM_WidgetMessageQueueProcessEx(test.code);
        std::vector<Sent> expected;
        for (const uint32_t p : test.delivered) expected.push_back(pre(test.code, p));
        EXPECT_EQ(sent, expected);
        // Entries with another code are consumed as well, so nothing waits afterwards.
        EXPECT_EQ(g_ulMQRead, g_ulMQWrite);
        // Four messages from index 14 leave both indexes at (14 + 4) & 0xF = 2.
        EXPECT_EQ(g_ulMQWrite, (test.start + test.queued.size()) & 0xF);
    }
}

TEST_F(Queue, ProcessExConsumesEachDeliveredEntryBeforeDeliveringIt)
{
    add(MSG_SCAN, 0);
    add(MSG_PAINT, 1);
    add(MSG_TIMER, 2);
    add(MSG_PAINT, 3);
    duringDelivery = [](Queue&, const Sent& s) {
        // The paints are in entries 1 and 3, so the read index must be 2 and then 4: the entries
        // before each paint are gone, and those after it are not yet consumed.
        EXPECT_EQ(g_ulMQRead, s.param1 + 1) << "read moves just past each delivered entry";
    };
    RAM_WidgetMessageQueueProcessEx(MSG_PAINT);
    EXPECT_EQ(sent, (std::vector<Sent>{pre(MSG_PAINT, 1), pre(MSG_PAINT, 3)}));
}

TEST_F(Queue, ClearEmptiesWithoutErasingEntries)
{
    add(MSG_PAINT, 5);
    add(MSG_TIMER, 6);
    RAM_WidgetMessageQueueClear();
    // Clearing moves the read index up to the write index instead of setting both back to 0.
    EXPECT_EQ(g_ulMQRead, 2u);
    EXPECT_EQ(g_ulMQWrite, 2u);
    // The old contents remain in the ring, and only the indexes keep them from being delivered.
    EXPECT_EQ(g_pMQ[1].Param1, 6u);
    RAM_WidgetMessageQueueProcess();
    EXPECT_TRUE(sent.empty());
}

TEST_F(Queue, PointerMessageQueuesForTheRootInPostOrderWithStop)
{
    // Static because a lambda with captures cannot become a plain function pointer. It is cleared
    // next because it would outlive a repeated run of the test.
    static std::vector<std::vector<uintptr_t>> adds;
    adds.clear();
    WidgetMessageQueueAdd = [](Widget* w, uint32_t m, uint32_t p1, uint32_t p2, uint32_t post, uint32_t stop) -> uint32_t {
        adds.push_back({reinterpret_cast<uintptr_t>(w), m, p1, p2, post, stop});
        // Returns failure on purpose, so the 0 expected below shows that the add's result is
        // passed on.
        return 0;
    };
    EXPECT_EQ(RAM_WidgetPointerMessage(MSG_POINTER_DOWN, -1, 239), 0u) << "the add's result";
    // The coordinate -1 arrives as its 32-bit unsigned pattern, and the last two values are the
    // post-order and stop arguments.
    EXPECT_EQ(adds, (std::vector<std::vector<uintptr_t>>{
                        {reinterpret_cast<uintptr_t>(&g_sRoot), MSG_POINTER_DOWN, 0xFFFFFFFFu, 239, 1, 1}}));
}

TEST_F(Queue, AddTakesAndReleasesTheMutexThroughTheSlotsAndFailsWithoutReleasingWhenRefused)
{
    struct Case {
        const char* what;
        uint32_t mutexAnswer;
        uint32_t prefill;  // messages waiting before the add
        uint32_t message;
        uint32_t result;
        std::vector<std::string> mutexCalls;
        uint32_t waitingAfter;
    };
    // A mutex that was obtained is put back on each path, even when the queue is full. One that
    // was refused is never put back, since its holder still needs it.
    const Case cases[] = {
        {"queued", 0, 0, MSG_PAINT, 1, {"get", "put"}, 1},
        {"merged", 0, 1, MSG_POINTER_MOVE, 1, {"get", "put"}, 1},
        {"full", 0, 15, MSG_PAINT, 0, {"get", "put"}, 15},
        {"mutex held", 1, 0, MSG_PAINT, 0, {"get"}, 0},
        {"mutex held, any non-zero answer", 0x5A, 0, MSG_PAINT, 0, {"get"}, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        reset();
        // The first message is a move and the rest are paints. One message therefore gives the new
        // move something to merge with, while fifteen fill the ring.
        for (uint32_t i = 0; i < test.prefill; ++i) add(i == 0 ? MSG_POINTER_MOVE : MSG_PAINT, i);
        WidgetMutexGet = mutexGet;
        WidgetMutexPut = mutexPut;
        // Drops whatever was recorded so far, leaving only the calls made by the add under test.
        mutexCalls.clear();
        mutexAnswer = test.mutexAnswer;
        EXPECT_EQ(add(test.message, 77), test.result);
        EXPECT_EQ(mutexCalls, test.mutexCalls);
        EXPECT_EQ(waiting(), test.waitingAfter);
    }
}

TEST_F(Queue, AddWhileTheMutexIsHeldElsewhereLeavesItHeld)
{
    g_ucMQMutex = 1;
    EXPECT_EQ(add(MSG_PAINT), 0u);
    // The failed add must not release a mutex it did not get, or the holder would lose its
    // protection midway.
    EXPECT_EQ(g_ucMQMutex, 1u);
    EXPECT_EQ(waiting(), 0u);
}

class Mutex : public WidgetRuntime {};

TEST_F(Mutex, GetTakesAFreeByteOnceAndPutOrInitFreesIt)
{
    uint8_t mutex = 0;
    // Zero means that the caller now holds the mutex.
    EXPECT_EQ(RAM_WidgetMutexGet(&mutex), 0u);
    EXPECT_EQ(mutex, 1u);
    EXPECT_NE(RAM_WidgetMutexGet(&mutex), 0u);
    EXPECT_EQ(mutex, 1u);
    RAM_WidgetMutexPut(&mutex);
    EXPECT_EQ(mutex, 0u);
    EXPECT_EQ(RAM_WidgetMutexGet(&mutex), 0u);
    // Init frees the byte even while it is held, just as put does.
    RAM_WidgetMutexInit(&mutex);
    EXPECT_EQ(mutex, 0u);

    // Any non-zero byte counts as held, not only the 1 that a successful get stores.
    mutex = 0xC3;
    EXPECT_EQ(RAM_WidgetMutexGet(&mutex), 0xC3u) << "a held mutex answers its byte";
    EXPECT_EQ(mutex, 0xC3u);
}

TEST_F(Mutex, LostReservationBetweenLoadAndStoreFailsAndLeavesTheByteFree)
{
    int interrupts = 0;
    g_portHost.exclusiveContext = &interrupts;
    // Runs between the exclusive load and the exclusive store, and clears the reservation as an
    // interrupt would, so the store must fail. The counter arrives through the context pointer
    // because the lambda cannot capture it.
    g_portHost.afterLoadExclusive = [](void* context) {
        ++*static_cast<int*>(context);
        port_HostClearExclusive();
    };
    uint8_t mutex = 0;
    // The byte was free, yet the answer is non-zero: callers may take it only as "not obtained",
    // not as proof that someone else holds the mutex.
    EXPECT_EQ(RAM_WidgetMutexGet(&mutex), 1u);
    EXPECT_EQ(mutex, 0u);
    EXPECT_EQ(interrupts, 1) << "one attempt, no retry";
}

}  // namespace
