// Touch-screen sampler against a fake register bus: the sequencer's register
// traffic, the press threshold, the calibration and the debounce and ring
// timing of the pointer reports.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "panel/drivers.h"
#include "panel/widget.h"

namespace {

constexpr uint32_t kClear = 0x4003800C;
constexpr uint32_t kInput = 0x400380A0;
constexpr uint32_t kResult = 0x400380A8;
// Offset 0x300 is the mask 0xC0 shifted left by two, so a write here reaches pins 6 and 7 alone;
// the next address carries 0x0C, pins 2 and 3, in the same way. Writing 0x40 therefore raises pin
// 6 and lowers pin 7.
constexpr uint32_t kPins67 = 0x40024300;
constexpr uint32_t kPins23 = 0x40024030;
constexpr uint32_t kDir = 0x40024400;
constexpr uint32_t kAnalog = 0x40024528;

struct Message {
    uint32_t message;
    int32_t x;
    int32_t y;
    bool operator==(const Message&) const = default;
};

// GoogleTest uses this to print messages when a comparison fails. The range check keeps the index
// inside the five names.
std::ostream& operator<<(std::ostream& os, const Message& m)
{
    const char* names[] = {"?", "?", "down", "move", "up"};
    return os << (m.message <= 4 ? names[m.message] : "?") << "(" << m.x << ", " << m.y << ")";
}

// Global because the callback is a plain function with no context argument to carry a fixture.
std::vector<Message> g_messages;
void record(uint32_t message, int32_t x, int32_t y) { g_messages.push_back({message, x, y}); }

// With the seven values as c0 to c6, x = (c0 * rawX + c1 * rawY + c2) / c6 and y = (c3 * rawX + c4
// * rawY + c5) / c6. This set passes raw readings through, so a reported position names the pair
// it came from.
constexpr int32_t kIdentity[7] = {1, 0, 0, 0, 1, 0, 1};

// Pair k of a test is pressed at raw (1000 + k, 2000 + k).
Message at(uint32_t message, int k) { return {message, 1000 + k, 2000 + k}; }
Message Down(int k) { return at(MSG_POINTER_DOWN, k); }
Message Move(int k) { return at(MSG_POINTER_MOVE, k); }
Message Up(int k) { return at(MSG_POINTER_UP, k); }

// State 0 comes once per process: the first two interrupts are taken here,
// before any test, and their traffic kept for the test that checks them.
struct FirstInterrupts : ::testing::Environment {
    static inline std::vector<Access> first;
    static inline std::vector<Access> second;
    void SetUp() override
    {
        FakeBus bus(true);
        // Preset so that the read-modify-write steps show in the log: 0x70 loses bit 6 and becomes
        // 0x30, while 0x01 gains 0xC0 and then 0x0C and ends as 0xCD.
        bus.values[kDir] = 0x01;
        bus.values[kAnalog] = 0x70;
        TouchScreenIntHandler();
        // Copied out because the bus is local and its log goes with it.
        first = bus.log;
        bus.log.clear();
        TouchScreenIntHandler();
        second = bus.log;
    }
};
// Registered during static initialisation, so it is in place before the runner starts. GoogleTest
// owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kFirstInterrupts =
    ::testing::AddGlobalTestEnvironment(new FirstInterrupts);

class TouchScreen : public ::testing::Test {
protected:
    // Tests also call this between cases. Sequencer and tracker keep their state across tests, so
    // the order matters: synchronise first, because feed assumes that the next interrupt is state
    // 3, then release, and only then clear what those steps recorded.
    void SetUp() override
    {
        g_eDaughterType = 0;
        g_sTouchMin = 150;
        g_plParmSet = kIdentity;
        TouchScreenCallbackSet(record);
        syncToState3();
        feed("RRR");  // any press is released: the tracker is idle
        g_messages.clear();
        bus.log.clear();
        pairs = 0;
    }
    void TearDown() override
    {
        TouchScreenCallbackSet(nullptr);
        // Tests point this at coefficient sets local to their own body, which are gone by now, so
        // the pointer must not stay behind.
        g_plParmSet = nullptr;
        g_eDaughterType = 0;
        g_sTouchMin = 150;
    }

    // Interrupts until the last one was a state 0 or 2 (the only ones that
    // drive pin 6 high), so the next completes state 3.
    void syncToState3()
    {
        // The loop has four states, so four tries are enough: starting at state 3 the order is 3,
        // 1, 4, 2 and the fourth interrupt matches. Clearing the log each time means that only the
        // latest interrupt is judged.
        for (int i = 0; i < 4; ++i) {
            bus.log.clear();
            TouchScreenIntHandler();
            for (const Access& a : bus.log)
                if (a == W(kPins67, 0x40)) return;
        }
        FAIL() << "sequencer never drove pin 6 high";
    }

    // One pair through states 3, 1, 4, 2; the upper result bits and the
    // discarded conversions carry noise that must not matter.
    void pair(int16_t x, int16_t y)
    {
        // One result per state: those read in states 3 and 4 are discarded, state 1 yields x and
        // state 2 yields y. The cast to uint16_t stops a negative reading from sign-extending over
        // the noise: -1 gives 0x5A5AFFFF.
        bus.script(kResult, {0xFFFF, 0x5A5A0000u | uint16_t(x), 0x0FFF, 0xA5A50000u | uint16_t(y)});
        for (int i = 0; i < 4; ++i) TouchScreenIntHandler();
    }

    // 'P' a pressed pair at the next position, 'R' a released pair.
    void feed(const std::string& pattern)
    {
        for (const char c : pattern) {
            // Released pairs advance the count too, so a position tells the place in the pattern:
            // the last pair of "PPRP" is at (1004, 2004).
            ++pairs;
            if (c == 'P')
                pair(int16_t(1000 + pairs), int16_t(2000 + pairs));
            else
                pair(0, 0);
        }
    }

    FakeBus bus{true};
    int pairs = 0;
};

TEST(TouchFirstInterrupt, SkipsTheResultDrivesBothPlatesAndMovesToState3)
{
    EXPECT_EQ(FirstInterrupts::first,
              (std::vector<Access>{W(kClear, 8), R(kAnalog, 0x70), W(kAnalog, 0x30), R(kDir, 0x01), W(kDir, 0xC1),
                                   R(kDir, 0xC1), W(kDir, 0xCD), W(kPins67, 0x40), W(kPins23, 0), W(kInput, 0)}));
    // The second interrupt is already state 3. Apart from the reading, its traffic equals the
    // state 3 row of variant 0 in the next test.
    EXPECT_EQ(FirstInterrupts::second,
              (std::vector<Access>{W(kClear, 8), R(kResult, 0), R(kAnalog, 0x30), W(kAnalog, 0xB0), R(kDir, 0xCD),
                                   W(kDir, 0x4D), R(kDir, 0x4D), W(kDir, 0x45)}));
}

TEST_F(TouchScreen, EachStateMakesItsRegisterTrafficPerVariant)
{
    struct Case {
        uint8_t variant;
        std::vector<std::vector<Access>> states;  // 3, 1, 4, 2
    };
    // Each row starts from the register values the row before it wrote. For variant 0, state 3
    // takes the direction from 0xCD to 0x4D by clearing bit 7, then to 0x45 by clearing bit 3;
    // state 1 sets both pin groups again and returns to 0xCD.
    const Case cases[] = {
        {0,
         {{W(kClear, 8), R(kResult, 0x11), R(kAnalog, 0x30), W(kAnalog, 0xB0), R(kDir, 0xCD), W(kDir, 0x4D),
           R(kDir, 0x4D), W(kDir, 0x45)},
          {W(kClear, 8), R(kResult, 0x222), R(kAnalog, 0xB0), W(kAnalog, 0x30), R(kDir, 0x45), W(kDir, 0xC5),
           R(kDir, 0xC5), W(kDir, 0xCD), W(kPins23, 0), W(kPins67, 0x80), W(kInput, 1)},
          {W(kClear, 8), R(kResult, 0x33), R(kAnalog, 0x30), W(kAnalog, 0x70), R(kDir, 0xCD), W(kDir, 0x8D),
           R(kDir, 0x8D), W(kDir, 0x89)},
          {W(kClear, 8), R(kResult, 0x444), R(kAnalog, 0x70), W(kAnalog, 0x30), R(kDir, 0x89), W(kDir, 0xC9),
           R(kDir, 0xC9), W(kDir, 0xCD), W(kPins67, 0x40), W(kPins23, 0), W(kInput, 0)}}},
        // Pins 2 and 3 stay untouched: their direction bits stay set.
        {1,
         {{W(kClear, 8), R(kResult, 0x11), R(kAnalog, 0x30), W(kAnalog, 0xB0), R(kDir, 0xCD), W(kDir, 0x4D)},
          {W(kClear, 8), R(kResult, 0x222), R(kAnalog, 0xB0), W(kAnalog, 0x30), R(kDir, 0x4D), W(kDir, 0xCD),
           W(kPins67, 0x80), W(kInput, 1)},
          {W(kClear, 8), R(kResult, 0x33), R(kAnalog, 0x30), W(kAnalog, 0x70), R(kDir, 0xCD), W(kDir, 0x8D)},
          {W(kClear, 8), R(kResult, 0x444), R(kAnalog, 0x70), W(kAnalog, 0x30), R(kDir, 0x8D), W(kDir, 0xCD),
           W(kPins67, 0x40), W(kInput, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("variant " + std::to_string(c.variant));
        g_eDaughterType = c.variant;
        // These are the values state 2 leaves behind, so the first row continues the cycle as if
        // the variant had been running before.
        bus.values[kDir] = 0xCD;
        bus.values[kAnalog] = 0x30;
        bus.script(kResult, {0x11, 0x222, 0x33, 0x444});
        const char* names[] = {"state 3", "state 1", "state 4", "state 2"};
        for (size_t i = 0; i < c.states.size(); ++i) {
            bus.log.clear();
            TouchScreenIntHandler();
            EXPECT_EQ(bus.log, c.states[i]) << names[i];
        }
    }
}

TEST_F(TouchScreen, RawReadingsKeepTheLowSixteenBitsOfTheResult)
{
    // 0x8001 read as a signed 16-bit number is 32769 - 65536 = -32767.
    pair(int16_t(0x8001), 0x7FFF);
    EXPECT_EQ(g_sTouchX, -32767);
    EXPECT_EQ(g_sTouchY, 32767);
}

TEST_F(TouchScreen, PairIsPressedOnlyWhenBothReadingsReachTheThreshold)
{
    struct Case {
        int16_t min;
        int16_t x;
        int16_t y;
        bool pressed;
    };
    // The row with -1 shows that the comparison is signed: taken as unsigned it would be 65535 and
    // pass the threshold of 150.
    const Case cases[] = {
        {150, 150, 150, true},  {150, 149, 150, false},    {150, 150, 149, false},
        {150, 149, 32767, false}, {150, 32767, 149, false}, {150, -1, 4000, false},
        {1000, 999, 1000, false}, {1000, 1000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + " against " + std::to_string(c.min));
        SetUp();
        feed("PPPPPPPP");  // pressed and reporting: a pressed pair now sends a move
        g_messages.clear();
        // Set after the feed, since SetUp restores 150. A single released pair is too few for a
        // pointer-up, so the last pair sends either one move or nothing.
        g_sTouchMin = c.min;
        pair(c.x, c.y);
        EXPECT_EQ(g_messages.size(), c.pressed ? 1u : 0u);
        EXPECT_EQ(g_sTouchX, c.x);
        EXPECT_EQ(g_sTouchY, c.y);
    }
}

TEST_F(TouchScreen, CalibrationIsSignedThirtyTwoBitWithTruncatingDivision)
{
    struct Case {
        const char* name;
        int32_t set[7];
        int16_t rawX;
        int16_t rawY;
        int32_t x;
        int32_t y;
    };
    // In the wrapping row INT32_MAX * 150 is -150 modulo 2^32, and two such products add up to
    // -300. In the last row 150 + 39850 = 40000, which becomes 40000 - 65536 = -25536 in 16 bits.
    const Case cases[] = {
        {"truncates 310/4 and 620/4", {2, 0, 10, 0, 3, 20, 4}, 150, 200, 77, 155},
        {"identity reports the raw readings", {1, 0, 0, 0, 1, 0, 1}, 150, 200, 150, 200},
        {"negative sums truncate toward zero (-7/2)", {-1, 0, 143, 0, -1, 193, 2}, 150, 200, -3, -3},
        {"negative divisor", {1, 0, 0, 0, 1, 0, -2}, 151, 201, -75, -100},
        {"products and sums wrap", {INT32_MAX, INT32_MAX, 0, 0, 0, 300, 1}, 150, 150, -300, 300},
        {"INT32_MIN / -1 wraps", {0, 0, INT32_MIN, 0, -1, 0, -1}, 150, 200, 0, 200},
        {"positions keep their low 16 bits", {1, 0, 39850, 0, 1, -32968, 1}, 150, 200, -25536, -32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_plParmSet = c.set;
        // Pointer-down goes out on the seventh pressed pair. As all seven are equal, it does not
        // matter here which of them the ring hands back.
        for (int i = 0; i < 7; ++i) pair(c.rawX, c.rawY);
        EXPECT_EQ(g_messages, (std::vector<Message>{{MSG_POINTER_DOWN, c.x, c.y}}));
    }
}

TEST_F(TouchScreen, PressedPairsWithoutUsableCalibrationAreDroppedWithoutFault)
{
    const int32_t zeroDivisor[7] = {1, 0, 0, 0, 1, 0, 0};
    for (const int32_t* set : {static_cast<const int32_t*>(nullptr), zeroDivisor}) {
        SCOPED_TRACE(set == nullptr ? "no set" : "zero divisor");
        SetUp();
        g_plParmSet = set;
        feed("PPPPPPPPPP");
        EXPECT_TRUE(g_messages.empty());
        // The raw readings are updated even when the pair is dropped for want of a calibration.
        EXPECT_EQ(g_sTouchX, 1000 + pairs);
        // The tracker never moved: a usable set starts a fresh press.
        g_plParmSet = kIdentity;
        // These are pairs 11 to 17. Confirmation comes with the third of them, pair 13, and its
        // report four pairs later; had the ten dropped pairs counted, an earlier position would
        // appear.
        feed("PPPPPPP");
        EXPECT_EQ(g_messages, std::vector<Message>{Down(13)});
    }
}

TEST_F(TouchScreen, DebounceAndRingDelayTheReports)
{
    struct Case {
        const char* name;
        const char* pairs;
        std::vector<Message> expected;
    };
    // The third pressed pair confirms the press and is the first one kept; a kept pair is reported
    // once four newer ones have followed, so pair 3 goes out at pair 7. While pressed, each
    // released pair must be made good by a pressed one that is not kept: in "PPPPPPPPRPPP" pair 10
    // is lost, and pairs 11 and 12 push out 5 and 6.
    const Case cases[] = {
        {"three pressed pairs confirm without a report", "PPP", {}},
        {"the seventh pressed pair sends pointer-down with the third", "PPPPPPP", {Down(3)}},
        {"further pressed pairs move with the pair four earlier", "PPPPPPPPPPPP",
         {Down(3), Move(4), Move(5), Move(6), Move(7), Move(8)}},
        {"a released pair while confirming counts back", "PPRPPPPPP", {Down(5)}},
        {"a confirming press released sends nothing", "PPRRPPPPPPP", {Down(7)}},
        {"one released pair while pressed drops the next pressed pair", "PPPPPPPPRPPP",
         {Down(3), Move(4), Move(5), Move(6)}},
        {"two released pairs while pressed drop two pressed pairs", "PPPPPPPPRRPPP", {Down(3), Move(4), Move(5)}},
        {"three released pairs send one pointer-up with the oldest pair", "PPPPPPPPRRRRR",
         {Down(3), Move(4), Up(5)}},
        {"pointer-up straight after pointer-down", "PPPPPPPRRR", {Down(3), Up(4)}},
        // No pointer-down went out, so nothing is released; the next press
        // starts afresh.
        {"a release while the ring fills sends nothing and returns to idle", "PPPPPRRRPPPPPPP", {Down(11)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        feed(c.pairs);
        EXPECT_EQ(g_messages, c.expected);
    }
}

TEST_F(TouchScreen, NullCallbackSuppressesOnlyTheCalls)
{
    TouchScreenCallbackSet(nullptr);
    // Tracking goes on without a callback: pointer-down and moves 4 and 5 fall due here and are
    // lost, not held back for the later callback.
    feed("PPPPPPPPP");
    TouchScreenCallbackSet(record);
    feed("PRRR");
    // As "PPPPPPPPPPRRR" with a callback: down 3, moves 4 to 6, up 7.
    EXPECT_EQ(g_messages, (std::vector<Message>{Move(6), Up(7)}));
}

}  // namespace
