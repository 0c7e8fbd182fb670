// Coverage of the image by a run in the emulated panel, without an
// instrumented build: the machine's blocks give how often each instruction
// ran, the image's line table turns that into line counts, and each
// conditional instruction gets how often it went each way.
//
//   coverage::Coverage coverage(panel.machine(), panel.image());  // watches from here on
//   panel.boot(); panel.runFor(...);
//   coverage.write("run.info", "monitor");                       // an lcov tracefile
//
// Lines. An instruction's count is how often it ran (for an instruction of
// an IT block: how often its condition held). A line's count is, in each
// function that has code of it, the count of its most executed instruction
// there, added up over those functions (a line of an inline function counts
// in every function it was inlined into). Every line that has code in the
// image is listed, run or not.
//
// Branches. A conditional branch (B<c>, CBZ, CBNZ) ends its block, so the
// block after it says which way it went: taken when it starts at the
// target, not taken when it starts after the branch (an exception taken in
// between is looked past). An instruction of an IT block is decided by
// itself, through a probe that sees it only when its condition holds:
// taken then, not taken else. Each such instruction is one lcov block of
// two branches (taken, not taken) on its line, numbered in address order
// within the line; "-" when it never was reached.
//
// Functions are the image's function symbols at the line of their first
// instruction, counted by how often that instruction ran.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "elf_file.h"
#include "line_table.h"
#include "machine.h"
#include "thumb.h"

namespace coverage {

struct FunctionRecord {
    std::string name;
    uint32_t line = 0;
    uint64_t count = 0;
    bool operator==(const FunctionRecord&) const = default;
};

struct BranchRecord {
    uint32_t line = 0;
    uint32_t block = 0;
    uint32_t branch = 0;           // 0 taken, 1 not taken
    std::optional<uint64_t> taken;  // none: never reached
    bool operator==(const BranchRecord&) const = default;
};

struct FileRecord {
    std::string path;
    std::vector<FunctionRecord> functions;  // by line
    std::map<uint32_t, uint64_t> lines;     // line -> count
    std::vector<BranchRecord> branches;     // by line, block, branch
};

// By path.
using Report = std::vector<FileRecord>;

// The lcov tracefile of `report` (TN, SF, FN, FNDA, FNF, FNH, BRDA, BRF,
// BRH, DA, LF, LH, end_of_record); `testName` is made an lcov test name
// (letters, digits and underscores).
void writeLcov(std::ostream& out, const Report& report, const std::string& testName);

class Coverage : public sim::Machine::Observer {
public:
    // Reads the image's code and line table (Error when they cannot be
    // read) and places its probes. With `observe` it is the machine's
    // observer until it goes; without, an observer in front of it (a
    // Fanout) passes the blocks on.
    Coverage(sim::Machine& machine, const elf::File& image, bool observe = true);
    ~Coverage() override;
    Coverage(const Coverage&) = delete;
    Coverage& operator=(const Coverage&) = delete;

    Report report() const;
    // Writes the tracefile aside and renames it into place; Error "PATH: why".
    void write(const std::string& path, const std::string& testName) const;

    void blockStarted(uint32_t address, uint32_t instructions) override;
    void blockCut(uint32_t notRun) override;
    void exceptionEntered(unsigned number) override;
    void exceptionReturned(unsigned number) override;

private:
    struct Code {
        uint32_t address;
        Instruction in;
        int32_t range = -1;      // its line, in the line table's ranges
        int32_t function = -1;   // in functions_
        int32_t pass = -1;       // an IT block's instruction: its count in passes_
        uint64_t taken = 0;      // a branch: how often each way
        uint64_t notTaken = 0;
    };
    struct Block {
        uint32_t count = 0;      // its instructions; 0 for no block
        int32_t first = -1;      // its first instruction in code_, -1 when outside it
        uint64_t runs = 0;
        Code* branch = nullptr;  // its last when that is a conditional branch
    };
    struct ProbeGroup {
        Coverage* self;
        uint32_t first;         // address of its first instruction
        int32_t pass[8];        // by halfword from there
    };
    struct Function {
        std::string name;
        uint32_t start;
        uint32_t end;
    };
    static void probed(void* group, uint32_t address);

    // A block first seen, or one that starts where another of another length does.
    Block& newBlock(uint32_t address, uint32_t instructions);
    int32_t codeAt(uint32_t address) const;
    std::vector<uint64_t> reached() const;

    sim::Machine& machine_;
    bool observing_;
    LineTable lines_;
    std::vector<Function> functions_;  // by start
    std::vector<Code> code_;           // by address; not resized once made (blocks point into it)
    std::vector<uint64_t> passes_;
    std::vector<std::unique_ptr<ProbeGroup>> groups_;
    std::vector<uint64_t> probes_;
    // Blocks by their start, one a halfword of the code (the common case:
    // near each other in memory as their code is), and the others.
    uint32_t codeBase_ = 0;
    std::vector<Block> byStart_;
    uint32_t starts_ = 0;  // its size
    std::unordered_map<uint64_t, Block> otherBlocks_;
    std::map<std::pair<const Block*, uint32_t>, uint64_t> cuts_;  // block, instructions run -> times
    Block* current_ = nullptr;     // the block running
    Code* pending_ = nullptr;      // the branch that ended the block before
    std::vector<Code*> interrupted_;  // pending_ of each context an exception interrupted
};

// Passes the machine's blocks and exceptions to several observers (a
// profile and coverage at once).
class Fanout : public sim::Machine::Observer {
public:
    explicit Fanout(std::vector<sim::Machine::Observer*> observers) : observers_(std::move(observers)) {}
    void blockStarted(uint32_t address, uint32_t instructions) override
    {
        for (Observer* o : observers_) o->blockStarted(address, instructions);
    }
    void blockCut(uint32_t notRun) override
    {
        for (Observer* o : observers_) o->blockCut(notRun);
    }
    void exceptionEntered(unsigned number) override
    {
        for (Observer* o : observers_) o->exceptionEntered(number);
    }
    void exceptionReturned(unsigned number) override
    {
        for (Observer* o : observers_) o->exceptionReturned(number);
    }

private:
    std::vector<sim::Machine::Observer*> observers_;
};

}  // namespace coverage
