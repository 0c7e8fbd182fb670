// The live view's lines on standard error: whole lines, at most a burst of
// them in each period, and a count of those held back.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "live/line_log.h"
#include "program_run.h"
#include "temp_folder.h"

namespace {

using Clock = live::LineLog::Clock;

// Runs a LineLog against a temporary file and a clock that the test moves by hand, then reads the
// file back to see which lines came through. Time stands still unless a test advances now, so a
// whole test can fall within one period.
class LineLogTest : public testing::Test {
protected:
    LineLogTest() : fd(open(folder.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
    ~LineLogTest() override { close(fd); }
    std::string text() const { return test::readFile(folder.file("log")); }
    // Must stay above fd: members are initialised in the order of declaration, and opening the
    // file needs the folder.
    test::TempFolder folder;
    int fd;
    Clock::time_point now{};
};

TEST_F(LineLogTest, AFloodOfLinesShowsABurstEachPeriodAndCountsTheRest)
{
    live::LineLog log("panel-sim: ", fd, [this] { return now; });
    for (int i = 0; i < 100000; ++i) log.line("dropped a message " + std::to_string(i));
    now += live::LineLog::kPeriod;
    // The count of lines held back comes out with the first line after the period ends, so this
    // call writes two lines. With the burst of 20 that makes 22 lines, and 99980 are reported as
    // not shown.
    log.line("next");
    const std::string all = text();
    size_t lines = 0;
    for (const char c : all) lines += c == '\n';
    EXPECT_EQ(lines, live::LineLog::kBurst + 2);
    EXPECT_NE(all.find("panel-sim: dropped a message 19\n"), std::string::npos);
    EXPECT_EQ(all.find("dropped a message 20\n"), std::string::npos);
    EXPECT_NE(all.find("panel-sim: " + std::to_string(100000 - live::LineLog::kBurst) +
                       " more lines not shown (at most 20 a second)\npanel-sim: next\n"),
              std::string::npos)
        << all;
}

TEST_F(LineLogTest, LinesOfManyThreadsAtOnceComeOutWhole)
{
    live::LineLog log("p: ", fd, [this] { return now; });
    const std::string body(3000, 'x');
    std::vector<std::thread> threads;
    // Twenty threads with one line each just fill the burst, so none is held back.
    for (int t = 0; t < 20; ++t)
        threads.emplace_back([&log, &body] { log.line(body); });
    for (std::thread& t : threads) t.join();
    const std::string all = text();
    // The 4 extra bytes are the three of the prefix and the newline: 20 lines of 3004 bytes give
    // 60080.
    EXPECT_EQ(all.size(), live::LineLog::kBurst * (body.size() + 4));
    for (size_t at = 0; at < all.size(); at += body.size() + 4) EXPECT_EQ(all.substr(at, body.size() + 4), "p: " + body + "\n");
}

}  // namespace
