// Coverage of a small image of known control flow (fixture.S): the exact
// line, branch and function records of a few calls, in both counting modes
// and with ticks between any two instructions; two runs add up; the
// tracefile's text.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "coverage.h"
#include "temp_folder.h"

namespace {

using coverage::BranchRecord;
using coverage::FunctionRecord;

// Runs a small fixture program on a simulated machine with coverage::Coverage attached, and
// compares the resulting records and tracefile with counts worked out by hand. Marks in the
// fixture's source give names to its lines, so expectations survive edits that move them. In
// CoverageTest the order is the same throughout: build the machine, attach Coverage, make the
// calls, then read the report or write the file. The last test works without a machine and feeds
// damaged copies of the image to the line table reader.
constexpr uint32_t kVectors = 0x20100000;

// The line of each "@: name" mark of the fixture's source.
std::map<std::string, uint32_t> marks()
{
    std::ifstream in(COVERAGE_FIXTURE_SOURCE);
    std::map<std::string, uint32_t> out;
    uint32_t number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before the search, so the first line is 1, as in the debug line records.
        ++number;
        // The name is everything after the mark up to the end of the line, trailing blanks
        // included. A name used twice keeps its last line.
        if (const size_t at = line.find("@: "); at != std::string::npos) out[line.substr(at + 3)] = number;
    }
    return out;
}

class CoverageTest : public ::testing::Test {
protected:
    elf::File image{COVERAGE_FIXTURE_ELF};
    std::map<std::string, uint32_t> line = marks();

    // A machine with the fixture loaded and every exception going to `handler`.
    std::unique_ptr<sim::Machine> machine()
    {
        auto m = std::make_unique<sim::Machine>();
        m->map(0x08000000, 0x1000, sim::MEM_READ | sim::MEM_EXEC);
        // Segments without file bytes have nothing to copy. The memory has to be mapped before it
        // is written.
        for (const elf::Segment& s : image.segments())
            if (!s.bytes.empty()) m->write(s.virtualAddress, s.bytes.data(), s.bytes.size());
        m->map(kVectors, 0x1000, sim::MEM_READ | sim::MEM_WRITE);
        // Bit 0 marks Thumb code and has to be set in a vector entry. Entries 0 and 1 hold the
        // initial stack pointer and the reset vector, which are not needed because the tests call
        // functions directly.
        for (unsigned n = 2; n < 32; ++n) m->write32(kVectors + 4 * n, address("handler") | 1);
        m->setVectorTable(kVectors);
        return m;
    }
    // Clears the Thumb bit that the symbol of a function carries, leaving the plain address of its
    // first instruction.
    uint32_t address(const std::string& name) const { return image.require(name).value & ~1u; }
    // The calls of the usual run: pick(0); choose(0), choose(0), choose(3); skip(0), skip(7).
    void usualRun(sim::Machine& m)
    {
        // Results are checked too, so that wrong counts can be told from a program that ran
        // wrongly.
        EXPECT_EQ(m.call(address("pick"), {0}), 1u);
        for (uint32_t x : {0u, 0u, 3u}) EXPECT_EQ(m.call(address("choose"), {x}), x == 0 ? 1u : 2u);
        for (uint32_t x : {0u, 7u}) EXPECT_EQ(m.call(address("skip"), {x}), x == 0 ? 0u : 0xD0FED0FEu);
    }
    coverage::FileRecord fixtureRecord(const coverage::Report& report)
    {
        for (const coverage::FileRecord& f : report)
            if (f.path == COVERAGE_FIXTURE_SOURCE) return f;
        // Throwing ends the test here, instead of comparing an empty record and reporting every
        // line as different.
        throw std::runtime_error("no record of the fixture's source");
    }
    std::map<uint32_t, uint64_t> lines(std::initializer_list<std::pair<const char*, uint64_t>> counts)
    {
        std::map<uint32_t, uint64_t> out;
        for (const auto& [mark, count] : counts) out[line.at(mark)] = count;
        return out;
    }
    // Taken and not taken of the one conditional instruction of a line, or none when never reached.
    std::vector<BranchRecord> branch(const char* mark, std::optional<uint64_t> taken, std::optional<uint64_t> notTaken)
    {
        // The third number is 0 for taken and 1 for not taken. An empty count means the
        // instruction was never reached, which differs from 0: reached, but never with that
        // outcome.
        return {{line.at(mark), 0, 0, taken}, {line.at(mark), 0, 1, notTaken}};
    }
    std::vector<BranchRecord> usualBranches()
    {
        std::vector<BranchRecord> out;
        // The order matters, since whole vectors are compared. choose(0), choose(0), choose(3)
        // reach both of its conditional instructions three times: the first takes effect for the
        // two zeros, the second for the 3, hence 2/1 and 1/2.
        for (auto part : {branch("pick-branch", 0, 1), branch("choose-one", 2, 1), branch("choose-two", 1, 2),
                          branch("skip-branch", 1, 1), branch("unused-branch", std::nullopt, std::nullopt)})
            out.insert(out.end(), part.begin(), part.end());
        return out;
    }
};

TEST_F(CoverageTest, AFewCallsGiveExactlyTheirLineBranchAndFunctionRecordsInBothCountingModes)
{
    for (auto counting : {sim::Machine::Counting::PerBlock, sim::Machine::Counting::PerInstruction}) {
        SCOPED_TRACE(counting == sim::Machine::Counting::PerBlock ? "per block" : "per instruction");
        auto m = machine();
        // Set before Coverage is attached and before any code runs, so the whole run is counted in
        // one mode.
        m->setCounting(counting);
        coverage::Coverage covered(*m, image);
        usualRun(*m);
        const coverage::FileRecord f = fixtureRecord(covered.report());
        // A conditional instruction counts for its line only when its condition holds: choose-one
        // has 2 and choose-two 1, though both are reached three times. Lines never run must be
        // present with 0, not left out.
        EXPECT_EQ(f.lines, lines({{"pick-compare", 1}, {"pick-branch", 1}, {"pick-one", 1}, {"pick-one-return", 1},
                                  {"pick-two", 0}, {"pick-two-return", 0},
                                  {"choose-compare", 3}, {"choose-it", 3}, {"choose-one", 2}, {"choose-two", 1},
                                  {"choose-return", 3},
                                  {"skip-branch", 2}, {"skip-load", 1}, {"skip-return", 2},
                                  {"unused-compare", 0}, {"unused-branch", 0}, {"unused-zero", 0},
                                  {"unused-return", 0}, {"handler-return", 0}}))
            << "the literal after skip is no line of code";
        EXPECT_EQ(f.branches, usualBranches()) << "the literal's halfwords that read as branches are none";
        // A function's line is that of its first instruction and its count the number of calls,
        // including 0 for those never called.
        EXPECT_EQ(f.functions, (std::vector<FunctionRecord>{{"pick", line.at("pick-compare"), 1},
                                                            {"choose", line.at("choose-compare"), 3},
                                                            {"skip", line.at("skip-branch"), 2},
                                                            {"unused", line.at("unused-compare"), 0},
                                                            {"handler", line.at("handler-return"), 0}}));
    }
}

TEST_F(CoverageTest, ATickBetweenAnyTwoInstructionsLeavesEveryRecordButTheHandlersAsItWas)
{
    // Each round moves the tick on by one instruction, so it also falls between a compare and the
    // branch that depends on it. The jump into the handler and back must not be taken for an
    // outcome of that branch.
    for (uint64_t after = 0; after < 16; ++after) {
        SCOPED_TRACE("tick after " + std::to_string(after) + " instructions");
        auto m = machine();
        coverage::Coverage covered(*m, image);
        m->scheduleAt(after * sim::kNsPerInstruction, [&] { m->pendException(sim::EXC_SYSTICK); });
        usualRun(*m);
        const coverage::FileRecord f = fixtureRecord(covered.report());
        // Proves that the tick really arrived during the run; otherwise the unchanged records
        // below would show nothing.
        EXPECT_EQ(f.lines.at(line.at("handler-return")), 1u);
        EXPECT_EQ(f.lines.at(line.at("pick-two")), 0u);
        EXPECT_EQ(f.lines.at(line.at("choose-one")), 2u);
        EXPECT_EQ(f.lines.at(line.at("skip-load")), 1u);
        EXPECT_EQ(f.branches, usualBranches());
    }
}

TEST_F(CoverageTest, TwoRunsAddUp)
{
    // Given null pointers, it runs on a fresh machine and returns that run's report. Otherwise it
    // only makes the calls on the given machine, whose Coverage counts them, and returns an empty
    // report. The two pointers belong together: pass both or neither.
    auto once = [&](std::initializer_list<uint32_t> picks, coverage::Coverage* both, sim::Machine* on) {
        // Declared before `alone` so that it is destroyed after it: the Coverage must not outlive
        // the machine it is attached to.
        std::unique_ptr<sim::Machine> own;
        std::unique_ptr<coverage::Coverage> alone;
        if (on == nullptr) {
            own = machine();
            on = own.get();
            alone = std::make_unique<coverage::Coverage>(*on, image);
        }
        for (uint32_t x : picks) on->call(address("pick"), {x});
        return both != nullptr ? coverage::Report{} : alone->report();
    };
    const coverage::FileRecord a = fixtureRecord(once({0}, nullptr, nullptr));
    const coverage::FileRecord b = fixtureRecord(once({5, 6}, nullptr, nullptr));
    auto m = machine();
    coverage::Coverage both(*m, image);
    once({0}, &both, m.get());
    once({5, 6}, &both, m.get());
    const coverage::FileRecord sum = fixtureRecord(both.report());
    // The second report must continue from the first run's counts and neither reset nor double
    // them.
    for (const auto& [number, count] : sum.lines) EXPECT_EQ(count, a.lines.at(number) + b.lines.at(number)) << number;
    EXPECT_EQ(sum.lines.at(line.at("pick-two")), 2u);
    // pick(5) and pick(6) take the branch and pick(0) does not, so the sums are 2 taken and 1 not
    // taken.
    EXPECT_EQ(sum.branches.front(), (BranchRecord{line.at("pick-branch"), 0, 0, 2}));
    EXPECT_EQ(sum.branches[1], (BranchRecord{line.at("pick-branch"), 0, 1, 1}));
}

TEST_F(CoverageTest, TheTracefileHasEveryRecordOfTheSourceInLcovsOrder)
{
    auto m = machine();
    coverage::Coverage covered(*m, image);
    m->call(address("pick"), {0});
    test::TempFolder folder;
    const std::string path = (folder.path() / "fixture.info").string();
    covered.write(path, "fixture run-1");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::ostringstream expected;
    // The test name is written with its space and hyphen turned into underscores.
    expected << "TN:fixture_run_1\nSF:" << COVERAGE_FIXTURE_SOURCE << "\n";
    const std::pair<const char*, const char*> functions[] = {
        {"pick-compare", "pick"}, {"choose-compare", "choose"}, {"skip-branch", "skip"},
        {"unused-compare", "unused"}, {"handler-return", "handler"}};
    for (const auto& [mark, name] : functions) expected << "FN:" << line.at(mark) << "," << name << "\n";
    // A second loop, because all FN lines come before the first FNDA line. The comparison prints
    // as 1 for pick, the only function called, and as 0 for the others.
    for (const auto& [mark, name] : functions)
        expected << "FNDA:" << (name == std::string("pick")) << "," << name << "\n";
    expected << "FNF:5\nFNH:1\n";
    expected << "BRDA:" << line.at("pick-branch") << ",0,0,0\nBRDA:" << line.at("pick-branch") << ",0,1,1\n";
    // A dash stands for a branch never reached, whereas pick-branch above has a real 0 for the
    // outcome that did not occur.
    for (const char* mark : {"choose-one", "choose-two", "skip-branch", "unused-branch"})
        expected << "BRDA:" << line.at(mark) << ",0,0,-\nBRDA:" << line.at(mark) << ",0,1,-\n";
    // Five conditional instructions with two outcomes each give 10 found; only the one not taken
    // in pick(0) is hit.
    expected << "BRF:10\nBRH:1\n";
    std::map<uint32_t, int> counts;
    // rfind with position 0 tests for a prefix. Lines of pick count 1 except those starting with
    // pick-two, which leaves the compare, the branch and the two lines of the first result: the 4
    // of LH. Keying by number puts the DA lines in ascending order.
    for (const auto& [mark, number] : line)
        counts[number] = mark.rfind("pick-", 0) == 0 && mark.rfind("pick-two", 0) != 0;
    for (const auto& [number, count] : counts) expected << "DA:" << number << "," << count << "\n";
    expected << "LF:" << counts.size() << "\nLH:4\nend_of_record\n";
    EXPECT_EQ(text.str(), expected.str());
}

TEST_F(CoverageTest, ATracefileThatCannotBeWrittenIsAnErrorNamingIt)
{
    auto m = machine();
    coverage::Coverage covered(*m, image);
    test::TempFolder folder;
    // The folder "missing" is never created, so the file can't be opened.
    const std::string path = (folder.path() / "missing" / "run.info").string();
    try {
        covered.write(path, "run");
        FAIL() << "written";
    } catch (const coverage::Error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

// Where the fixture's .debug_line lies in its file, from the ELF32 section headers.
std::pair<size_t, size_t> lineSectionIn(const std::vector<char>& file)
{
    // at() checks the last byte of the value, so a read past the end throws, and the pointer then
    // steps back to the first byte. memcpy is used because the value may not be aligned.
    auto word = [&](size_t at) { uint32_t v; std::memcpy(&v, &file.at(at + 3) - 3, 4); return v; };
    auto half = [&](size_t at) { uint16_t v; std::memcpy(&v, &file.at(at + 1) - 1, 2); return v; };
    // ELF header fields: the offset of the section headers, the size of one and their number. 0x32
    // below is the index of the section that holds the names; within a section header, 0x10 is the
    // file offset and 0x14 the size.
    const size_t headers = word(0x20), size = half(0x2E), count = half(0x30);
    const size_t names = word(headers + size * half(0x32) + 0x10);
    for (size_t i = 0; i < count; ++i) {
        const size_t h = headers + i * size;
        if (std::strcmp(&file.at(names + word(h)), ".debug_line") == 0) return {word(h + 0x10), word(h + 0x14)};
    }
    throw std::runtime_error("no .debug_line");
}

TEST(LineTable, AnyByteOfTheLineTableDamagedGivesALineTableOrAnErrorNamingTheImage)
{
    std::ifstream in(COVERAGE_FIXTURE_ELF, std::ios::binary);
    const std::vector<char> original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto [offset, length] = lineSectionIn(original);
    ASSERT_GT(length, 40u);
    test::TempFolder folder;
    const std::string path = (folder.path() / "damaged.elf").string();
    unsigned errors = 0;
    for (size_t at = offset; at < offset + length; ++at) {
        // 0x80 and 0xFF have the top bit set, which in a LEB128 number means that another byte
        // follows, so they can make a number run on into its neighbours.
        for (char value : {'\x00', '\xFF', '\x80'}) {
            // A fresh copy each time, so that only one byte differs from the original.
            std::vector<char> damaged = original;
            damaged[at] = value;
            // The temporary stream is closed at the end of this statement, so the whole file is on
            // disk before it is read back below.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
            try {
                const coverage::LineTable table{elf::File(path)};
                // A range that is accepted must still refer to an existing file entry. Any
                // exception other than coverage::Error escapes the catch and fails the test.
                for (const coverage::LineRange& r : table.ranges()) ASSERT_LT(r.file, table.files().size());
            } catch (const coverage::Error& e) {
                ++errors;
                EXPECT_EQ(std::string(e.what()).rfind(path + ": .debug_line: ", 0), 0u) << e.what();
            }
        }
    }
    // Guards against a reader that accepts everything, which would pass the loop without one
    // error.
    EXPECT_GT(errors, 0u) << "a damaged length or version is refused";
}

}  // namespace
