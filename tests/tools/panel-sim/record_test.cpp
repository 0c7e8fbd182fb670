// panel-sim --record and --replay as a user runs them: a session recorded
// against its peer (a modbus-slave with faults, a touch script) and replayed
// without it gives the same serial trace, screen and counts; damaged,
// truncated and foreign records are refused or replayed as far as they go,
// and a replay that leaves its record says where, with exit 1.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"
#include "slave_process.h"
#include "temp_folder.h"

namespace {

// Joins the arguments into one command line with single quotes around each, so that one with a
// space, or an empty one, stays one argument: {"--image", "a b"} becomes '--image' 'a b'. An
// argument must not hold a single quote itself, as nothing here escapes it.
std::string quoted(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "'" : " '") + a + "'";
    return line;
}

test::ToolRun panelSim(const test::TempFolder& folder, std::vector<std::string> args)
{
    // args is a copy, so putting the program in front leaves the caller's list as it was.
    args.insert(args.begin(), PANEL_SIM);
    return test::runProgram(quoted(args), folder);
}

// Reads to the end of the file; a file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a program started next reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// "N instructions, M ticks" of panel-sim's summary.
std::string counts(const std::string& err)
{
    std::smatch m;
    // Without a match the whole text comes back, so a failed comparison shows what the program
    // printed instead.
    return std::regex_search(err, m, std::regex("[0-9]+ instructions, [0-9]+ ticks")) ? m[0].str() : "no counts in:\n" + err;
}

// The entries of a record: where each starts, its kind and its length
// (the format of sim/emu/journal.h).
struct Entry {
    size_t at;
    uint8_t kind;
    uint32_t length;
};

// Walks the record by its lengths alone and compares no checksums. The record must hold at least
// 16 bytes, since the header's length is read from offset 12 without a look at the size.
std::vector<Entry> entriesOf(const std::vector<uint8_t>& record)
{
    uint32_t header = 0;
    std::memcpy(&header, record.data() + 12, 4);
    std::vector<Entry> entries;
    // The first entry lies behind the 16 fixed bytes, the header and 4 more bytes: a header of 100
    // bytes puts it at 120. A rest of fewer than 21 bytes cannot hold the front of an entry and
    // ends the walk.
    for (size_t at = 16 + header + 4; at + 21 <= record.size();) {
        uint32_t length = 0;
        std::memcpy(&length, record.data() + at + 17, 4);
        entries.push_back({at, record[at], length});
        // 21 bytes in front, the payload and a 4-byte checksum: a length of 8 moves on by 33.
        at += 21 + length + 4;
    }
    return entries;
}

struct Session {
    // Ends up in the gtest name of the case, so it takes letters, digits and underscores and must
    // differ between sessions.
    const char* name;
    const char* image;
    std::vector<std::string> slave;  // modbus-slave's options on COM1; none: no slave
    // "@touch" stands for the path of the touch script, which is not known until the test has its
    // temporary folder.
    std::vector<std::string> options;
};

class RecordedSession : public testing::TestWithParam<Session> {};

TEST_P(RecordedSession, ReplaysWithoutItsPeerToTheSameTraceScreenAndCounts)
{
    const Session& s = GetParam();
    test::TempFolder folder;
    const std::string record = folder.file("session.rec");
    std::vector<std::string> args = {"--image", std::string(PANEL_CROSS_DIR) + "/" + s.image, "--trace",
                                     "--screenshot", folder.file("recorded.png"), "--record", record};
    // A press, a drag across the sketch and a release, twice.
    writeBytes(folder.file("drag.touch"), {});
    std::ofstream(folder.file("drag.touch")) << "300 press 40 60\n500 press 120 140\n700 release\n"
                                                "1200 press 200 100\n1400 release\n";
    for (const std::string& o : s.options) args.push_back(o == "@touch" ? folder.file("drag.touch") : o);
    test::ToolRun recorded;
    if (!s.slave.empty()) {
        // Destroyed at the end of this block, before the replay starts.
        test::SlaveProcess slave(s.slave);
        ASSERT_FALSE(slave.path().empty());
        args.insert(args.end(), {"--com1", slave.path()});
        recorded = panelSim(folder, args);
    } else {
        recorded = panelSim(folder, args);
    }
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("recorded to " + record), std::string::npos) << recorded.err;

    // The replay is given no slave, touch script or session options such as --seconds, so their
    // effect has to come from the record. Its screenshot goes to a second file to keep the
    // recorded one for the comparison.
    const test::ToolRun replayed =
        panelSim(folder, {"--image", std::string(PANEL_CROSS_DIR) + "/" + s.image, "--replay", record, "--trace",
                          "--screenshot", folder.file("replayed.png")});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
    // Two empty traces would also be equal, so a session with a slave must have printed one.
    EXPECT_FALSE(recorded.out.empty() && !s.slave.empty());
    EXPECT_EQ(counts(replayed.err), counts(recorded.err));
    EXPECT_EQ(readBytes(folder.file("replayed.png")), readBytes(folder.file("recorded.png")));
    EXPECT_NE(replayed.err.find("checkpoints as recorded"), std::string::npos) << replayed.err;
}

INSTANTIATE_TEST_SUITE_P(
    Images, RecordedSession,
    testing::Values(
        // Replies lost, cut short, of the wrong slave, late: each as it came.
        Session{"MonitorAgainstASlaveWithFaults", "panel_app.elf",
                {"--fault-rate", "0.4", "--seed", "7", "--slow-ms", "300"},
                {"--seconds", "6", "--fast", "--response-timeout", "200", "--byte-timeout", "100"}},
        Session{"TouchDemoUnderATouchScript", "touch_demo.elf", {},
                {"--seconds", "3", "--touch", "@touch"}}),
    [](const testing::TestParamInfo<Session>& p) { return std::string(p.param.name); });

// One record of the monitor on fixed values, for the cases that damage it.
class ARecord : public testing::Test {
protected:
    // Runs before each test, so each damages a record of its own. A failed ASSERT here keeps gtest
    // from running the test's body.
    void SetUp() override
    {
        test::SlaveProcess slave({"--values", "11,22,33,44,55,66,77"});
        const test::ToolRun run = panelSim(folder_, {"--image", PANEL_APP_ELF, "--com1", slave.path(), "--seconds",
                                                     "4", "--fast", "--trace", "--record", path_});
        ASSERT_EQ(run.status, 0) << run.err;
        trace_ = run.out;
        bytes_ = readBytes(path_);
        entries_ = entriesOf(bytes_);
        // Leaves at least four whole entries before the middle one, which a damaged record can
        // still replay.
        ASSERT_GE(entries_.size(), 8u);
    }
    // Replays the given bytes from changed.rec, overwritten by each call; the tests look for that
    // name in the messages.
    test::ToolRun replay(const std::vector<uint8_t>& bytes, const std::string& image = PANEL_APP_ELF)
    {
        const std::string changed = folder_.file("changed.rec");
        writeBytes(changed, bytes);
        return panelSim(folder_, {"--image", image, "--replay", changed, "--trace"});
    }
    test::TempFolder folder_;
    // Must stay below folder_: members are initialised in the order of their declaration, and this
    // one calls folder_.
    const std::string path_ = folder_.file("monitor.rec");
    std::string trace_;
    std::vector<uint8_t> bytes_;
    std::vector<Entry> entries_;
};

TEST_F(ARecord, CutShortOrDamagedInAnEntryIsReplayedUpToItsLastWholeEntry)
{
    // With 9 entries this is index 4, so four whole ones precede it and the message must say
    // "after entry 4". The cut at 10 falls inside the 21 bytes in front of its payload.
    const Entry& middle = entries_[entries_.size() / 2];
    std::vector<uint8_t> cut(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(middle.at + 10));
    std::vector<uint8_t> damaged = bytes_;
    // One bit changes behind the length field, so the entry keeps its bounds but no longer fits
    // its checksum.
    damaged[middle.at + 21] ^= 0x40;
    for (const auto& [what, bytes] : {std::pair<std::string, std::vector<uint8_t>>{"ends in a part of an entry", cut},
                                      {"is damaged", damaged}}) {
        const test::ToolRun run = replay(bytes);
        EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
        EXPECT_NE(run.err.find("warning: --replay "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(what + " after entry " + std::to_string(entries_.size() / 2)), std::string::npos) << run.err;
        EXPECT_FALSE(run.out.empty());
        // Holds when the output is a prefix of the recorded trace. An empty output would be one
        // too, hence the check before.
        EXPECT_EQ(trace_.compare(0, run.out.size(), run.out), 0) << "not the start of the recorded trace:\n" << run.out;
    }
}

TEST_F(ARecord, IsRefusedWhenItsHeaderIsDamagedOrItIsOfAnotherImage)
{
    std::vector<uint8_t> header = bytes_;
    header[40] ^= 0x01;
    std::vector<uint8_t> notOne = bytes_;
    notOne[3] = 'X';
    std::vector<uint8_t> cut(bytes_.begin(), bytes_.begin() + 30);
    for (const auto& [bytes, why] : {std::pair<std::vector<uint8_t>, std::string>{header, "damaged"},
                                     {notOne, "not a panel record"},
                                     {cut, "cut short"}}) {
        const test::ToolRun run = replay(bytes);
        // Refused input gives 2, unlike the 1 of a replay that diverges.
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("panel-sim: --replay " + folder_.file("changed.rec") + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
    }
    const test::ToolRun other = replay(bytes_, std::string(PANEL_CROSS_DIR) + "/touch_demo.elf");
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("the record is of another image than"), std::string::npos) << other.err;
}

// A checkpoint that does not hold (here, its hash changed, with its
// checksum made to match) is where the replay leaves the record.
TEST_F(ARecord, AReplayThatLeavesItsRecordSaysWhereWithExit1)
{
    std::vector<uint8_t> changed = bytes_;
    for (const Entry& e : entries_) {
        // Changes the first checkpoint and then stops, so the place to be reported is known.
        if (e.kind != 8) continue;
        changed[e.at + 21] ^= 0xFF;
        // The checksum covers the 21 bytes in front and the payload, and is stored right behind
        // them. Without a new one the entry would count as damaged, and the replay would end there
        // with a warning and status 0.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, changed.data() + e.at, 21 + e.length));
        std::memcpy(changed.data() + e.at + 21 + e.length, &crc, 4);
        break;
    }
    const test::ToolRun run = replay(changed);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("replay diverged from " + folder_.file("changed.rec") + ": the checkpoint at 1.0"),
              std::string::npos)
        << run.err;
}

}  // namespace
