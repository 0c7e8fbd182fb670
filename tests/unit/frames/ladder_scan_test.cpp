// The scan's output pass and pulse state machine, and the variable operations.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "panel/frames.h"

namespace {

// Checks the output pass by running it over small hand-made variable tables and comparing a
// snapshot of each variable with the expected one. State holds the fields that a pass may change,
// and stateOf() takes it from a live Var, reducing the flags to the write-pending bit. The pulse
// test walks one variable through three passes, the display test records what the callback sees,
// and the last test applies the same snapshot to the setters. Passes build on each other, so the
// expected states of a row must be read in order.
struct State {
    int32_t value, previous;
    uint8_t type, dirty, writePending;
    bool operator==(const State&) const = default;
};

// Lets a failed comparison print its fields; the casts to int keep the byte fields from being
// printed as characters.
std::ostream& operator<<(std::ostream& os, const State& s)
{
    return os << "{value " << s.value << ", previous " << s.previous << ", type " << int{s.type} << ", dirty "
              << int{s.dirty} << ", write pending " << int{s.writePending} << "}";
}

State stateOf(const Var& v) { return {v.Value, v.Previous, v.Type, v.Dirty, uint8_t(v.Flags & VAR_WRITE_PENDING)}; }

constexpr uint8_t LOCAL = VAR_PULSE_LOCAL;

TEST(OutputPass, PulseStateMachineOverThreePasses)
{
    struct Case {
        uint8_t type, flags;
        int32_t value;
        std::array<State, 3> passes;
    };
    // Each state reads value, previous, type, dirty, write pending. A pulse step stores the level
    // it leaves as 0 or 1, not the old number: type 1 at value 5 goes to value 0 with previous 1.
    // An end state stores the number itself: local type 11 at 4 first gives value 0 with previous
    // 4, and turns plain on the next pass. A local pulse step leaves write pending at 0, while a
    // pulled-back local end state sets it.
    const Case cases[] = {
        // A high pulse from 0: up, down to its end state, then plain.
        {1, 0, 0, {{{1, 0, 1, 1, 1}, {0, 1, 11, 1, 1}, {0, 0, 0, 1, 1}}}},
        {1, LOCAL, 0, {{{1, 0, 1, 1, 0}, {0, 1, 11, 1, 0}, {0, 0, 0, 1, 0}}}},
        {1, 0, 5, {{{0, 1, 11, 1, 1}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}}}},
        // A low pulse mirrors it.
        {2, 0, 3, {{{0, 1, 2, 1, 1}, {1, 0, 12, 1, 1}, {1, 1, 0, 1, 1}}}},
        {2, LOCAL, 0, {{{1, 0, 12, 1, 0}, {1, 1, 0, 1, 0}, {1, 1, 0, 1, 0}}}},
        // End states wait for their end value; a local one is pulled back as data.
        {11, 0, 4, {{{4, 4, 11, 0, 0}, {4, 4, 11, 0, 0}, {4, 4, 11, 0, 0}}}},
        {11, LOCAL, 4, {{{0, 4, 11, 1, 1}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}}}},
        {11, 0, 0, {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}}},
        {12, 0, 0, {{{0, 0, 12, 0, 0}, {0, 0, 12, 0, 0}, {0, 0, 12, 0, 0}}}},
        {12, LOCAL, 0, {{{1, 0, 12, 1, 1}, {1, 1, 0, 1, 1}, {1, 1, 0, 1, 1}}}},
        {12, 0, 9, {{{9, 9, 0, 0, 0}, {9, 9, 0, 0, 0}, {9, 9, 0, 0, 0}}}},
        // Other types only take Previous.
        {0, 0, 7, {{{7, 7, 0, 0, 0}, {7, 7, 0, 0, 0}, {7, 7, 0, 0, 0}}}},
        {3, LOCAL, 7, {{{7, 7, 3, 0, 0}, {7, 7, 3, 0, 0}, {7, 7, 3, 0, 0}}}},
        {200, 0, -1, {{{-1, -1, 200, 0, 0}, {-1, -1, 200, 0, 0}, {-1, -1, 200, 0, 0}}}},
    };
    for (const Case& c : cases) {
        // Each row runs twice, the second time with the high four flag bits set, to show that they
        // neither steer the pulse nor get lost.
        for (const uint8_t unusedBits : {uint8_t{0}, uint8_t{0xF0}}) {
            SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " flags " << int(c.flags | unusedBits)
                                            << " value " << c.value);
            // Previous starts at 12345, which no row expects, so a pass that forgets to store it
            // fails at once.
            Var v{c.value, 12345, 0x5A, 0, c.type, uint8_t(c.flags | unusedBits), nullptr};
            Var* table[] = {&v};
            for (size_t pass = 0; pass < 3; ++pass) {
                EXPECT_EQ(default_output_pass(table, 1), 0);
                EXPECT_EQ(stateOf(v), c.passes[pass]) << "after pass " << pass + 1;
            }
            EXPECT_EQ(v.Flags & ~VAR_WRITE_PENDING, c.flags | unusedBits);
            EXPECT_EQ(v.Reserved, 0x5A);
        }
    }
}

// The callback is a plain function pointer without a context argument, so its record has to be
// global. It stores the value at the time of the call, since later passes change the variable.
std::vector<std::pair<const Var*, int32_t>> displayed;
void recordDisplay(Var* v) { displayed.emplace_back(v, v->Value); }

TEST(OutputPass, DisplaysDirtyEntriesBeforeTheirPulseStepAndKeepsThemDirty)
{
    Var pulse{0, 0, 0, 0, VAR_PULSE_HIGH, 0, recordDisplay};
    Var clean{3, 0, 0, 0, VAR_PLAIN, 0, recordDisplay};
    Var dirtyWithoutCallback{4, 0, 0, 1, VAR_PLAIN, 0, nullptr};
    Var* table[] = {&pulse, &clean, &dirtyWithoutCallback};
    displayed.clear();
    // Display comes before the step within a pass, so the value 1 made here is not shown until the
    // next pass. Three passes therefore give two displays.
    default_output_pass(table, 3);  // pulse: 0 -> 1, now dirty
    EXPECT_TRUE(displayed.empty());
    default_output_pass(table, 3);  // shown at 1, then 1 -> 0
    default_output_pass(table, 3);  // shown at 0
    using Shown = std::vector<std::pair<const Var*, int32_t>>;
    EXPECT_EQ(displayed, (Shown{{&pulse, 1}, {&pulse, 0}}));
    EXPECT_EQ(pulse.Dirty, 1);
}

TEST(OutputPass, CountOfZeroOrBelowVisitsNothing)
{
    // The single entry is null, so a pass that visited even one element would dereference it.
    // INT32_MIN also catches a count that is treated as unsigned.
    Var* unreadable[] = {nullptr};
    for (const int32_t count : {0, -1, INT32_MIN}) EXPECT_EQ(default_output_pass(unreadable, count), 0);
    EXPECT_EQ(__var_count(), 0);
    EXPECT_EQ(default_output(1), 0);
    EXPECT_EQ(ladder_main(1), 1);
    EXPECT_EQ(default_input(1), 0);
}

TEST(VariableOperations, SettingTheHeldValueChangesNothing)
{
    struct Case {
        void (*set)(Var*, int32_t);
        int32_t value;
        State after;
    };
    // The variable holds 5 before each row. Setting 5 again must leave it clean, or an unchanged
    // value would be displayed again; a real change sets dirty, and var_set_write_data also marks
    // the write as pending.
    const Case cases[] = {
        {var_set, 5, {5, 0, 0, 0, 0}},
        {var_set, 6, {6, 0, 0, 1, 0}},
        {var_set_write_data, 5, {5, 0, 0, 0, 0}},
        {var_set_write_data, -6, {-6, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        Var v{5, 0, 0, 0, VAR_PLAIN, 0, nullptr};
        c.set(&v, c.value);
        EXPECT_EQ(stateOf(v), c.after) << c.value;
        EXPECT_EQ(var_is_dirty(&v), c.after.dirty);
    }
}

}  // namespace
