// What the soak reads from panel-sim's serial trace and modbus-slave's
// closing line.

#include <gtest/gtest.h>

#include <sstream>

#include "soak_trace.h"

namespace {

const char* const kRequest = "[     0.990004] COM1 > 01 04 00 00 00 07 B1 C8\n";

soak::TraceSummary summaryOf(const std::string& text)
{
    std::istringstream in(text);
    return soak::readTrace(in);
}

TEST(SoakTrace, TakesOnlyWholeRepliesToTheSevenRegisterReadAndKeepsTheLastOne)
{
    // 0E announces 14 bytes, seven registers of two: 07 EA is 2026, 00 0C is 12, up to 00 17,
    // which is 23. With 3 bytes in front and 2 of CRC the reply has the 19 bytes that the timeout
    // lines mention.
    const std::string good1 = "[     1.004067] COM1 < 01 04 0E 07 EA 00 0C 00 14 00 00 00 07 00 2B 00 17 88 1D\n";
    const struct {
        const char* reply;
        const char* why;
    } refused[] = {
        {"[ 2.1] COM1 <  (response timeout, 0 of 19 bytes)\n", "timeout"},
        {"[ 2.1] COM1 < 01 84 04 42 C3  (byte timeout, 5 of 19 bytes)\n", "exception"},
        {"[ 2.1] COM1 < 01 04 0E 07 EA 00 0C 00 14 00 00 00 07 00 2B 00 17 88 1C\n", "bad CRC"},
        {"[ 2.1] COM1 < 02 04 0E 07 EA 00 0C 00 14 00 00 00 07 00 2B 00 17 88 1D\n", "wrong slave"},
        {"[ 2.1] COM1 < 01 04 10 07 EA 00 0C 00 14 00 00 00 07 00 2B 00 17 00 00\n", "long"},
        {"[ 2.1] COM1 < 01 04 0E 07 EA 00 0C 00 14 00 00 00 07 00 2B 00 17 88\n", "one byte short"},
    };
    for (const auto& r : refused) {
        // The refused reply comes after the good one, so lastGood has to survive it.
        const soak::TraceSummary s = summaryOf(kRequest + good1 + kRequest + r.reply);
        EXPECT_EQ(s.requests, 2u) << r.why;
        EXPECT_EQ(s.good, 1u) << r.why;
        EXPECT_EQ(s.refused, 1u) << r.why;
        ASSERT_TRUE(s.lastGood.has_value()) << r.why;
        EXPECT_EQ(soak::valuesText(*s.lastGood), "2026,12,20,0,7,43,23") << r.why;
    }
    // A request without any reply leaves no last good one.
    EXPECT_FALSE(summaryOf(kRequest).lastGood.has_value());
}

// Requests fall at 0.99 s, 1.99 s and so on, and one exactly on the end counts. In 600.5 s the
// last is at 599.99 s, which makes 600.
TEST(SoakTrace, ExpectsOneRequestEachSecondFromTheFirstAt990Ms)
{
    const struct {
        double seconds;
        uint64_t requests;
    } cases[] = {{0.5, 0}, {0.99, 1}, {1.5, 1}, {600.5, 600}, {86400.5, 86400}};
    for (const auto& c : cases) EXPECT_EQ(soak::expectedRequests(c.seconds), c.requests) << c.seconds;
}

TEST(SoakTrace, ReadsTheSlavesClosingLine)
{
    // The line before has the same prefix but no counts and must be passed over. The kinds are the
    // text between the brackets, here 9 + 51 = 60 faults.
    const auto s = soak::readSlaveSummary(
        "modbus-slave: bad request: x\nmodbus-slave: 600 requests, 540 replies, 60 faults injected (no-reply 9, "
        "long 51), 0 bad requests\n");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->requests, 600u);
    EXPECT_EQ(s->faults, 60u);
    EXPECT_EQ(s->kinds, "no-reply 9, long 51");
    EXPECT_FALSE(soak::readSlaveSummary("modbus-slave: cannot open x").has_value());
}

}  // namespace
