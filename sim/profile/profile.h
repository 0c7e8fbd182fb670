// An instruction profile of the image as it runs in the emulated panel:
// executed instructions per function, with and without their callees, kept
// apart for thread mode and for each exception; the calls of each function;
// the cost of each entry point per call. Counts are the machine's own, so
// the profile adds up to Machine::instructions() over the time it watched.
//
//   sim::Panel panel(image);
//   profile::Profile profile(panel);      // watches from here on
//   panel.boot(); panel.runFor(...);
//   profile.writeTable(out);              // readable table
//   profile.writeFolded(out);             // "thread;main;f;g 1234" lines for flame-graph tools
//
// Calls are told from the code: a block that starts at a function's first
// instruction is a call of it (a tail call too); a block inside another
// function on the call stack is a return to it. Message procedures (names
// ending in MsgProc) are also counted per message, from r1 at their entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "panel.h"

namespace profile {

struct FunctionCost {
    std::string name;
    uint64_t self = 0;       // instructions in the function itself
    uint64_t inclusive = 0;  // with its callees (each instruction once, even through recursion)
    uint64_t calls = 0;
};

struct EntryCost {
    std::string name;  // "SysTick", "CanvasMsgProc(MSG_PAINT)", ...
    uint64_t calls = 0;
    uint64_t instructions = 0;  // with callees, over all calls
};

class Profile : public sim::Machine::Observer {
public:
    explicit Profile(sim::Panel& panel);
    ~Profile() override;
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    // Contexts by name ("thread", "SysTick", "external interrupt 8", ...),
    // each with its functions, most instructions with callees first.
    std::map<std::string, std::vector<FunctionCost>> functions() const;
    // Exceptions per entry (SysTick: the tick), the functions that the host
    // calls (the resident firmware's loop), message procedures per message
    // (CanvasMsgProc(MSG_PAINT): a paint; TimerMsgProc(MSG_TIMER): a timer
    // period), and the scan handler default_timer_proc and the timer
    // callback Timer11OnExecute, each per call.
    std::vector<EntryCost> entries() const;
    uint64_t total() const { return total_; }
    // Ends the calls still open (before reading entries() at the end of a run).
    void finish();

    void writeTable(std::ostream& out) const;
    void writeFolded(std::ostream& out) const;

    void blockStarted(uint32_t address, uint32_t instructions) override;
    void blockCut(uint32_t notRun) override;
    void exceptionEntered(unsigned number) override;
    void exceptionReturned(unsigned number) override;

private:
    struct Node {
        Node(int f, Node* p) : function(f), parent(p) {}
        int function;
        Node* parent;
        uint64_t self = 0;
        uint64_t calls = 0;
        std::map<int, std::unique_ptr<Node>> children;
    };
    struct Frame {
        Node* node;
        uint32_t entrySp;
        EntryCost* message;     // a message procedure's call, charged to its message
        uint64_t countAtEntry;
    };
    struct Context {
        std::string name;
        Node root{-1, nullptr};
        std::vector<Frame> stack;
        uint64_t count = 0;     // instructions run in this context
    };
    struct Function {
        std::string name;
        uint32_t start;
        uint32_t end;
        bool messageProcedure;
    };

    int functionAt(uint32_t address);
    Context& context(const std::string& name);
    Node* child(Node* parent, int function);
    void enter(Context& c, int function, uint32_t sp);
    void popTo(Context& c, size_t depth);

    sim::Panel& panel_;
    std::vector<Function> functions_;                // by start address
    std::map<uint32_t, int> blockFunction_;          // cache: block start -> function, -1 outside
    std::map<std::string, std::unique_ptr<Context>> contexts_;
    std::vector<Context*> active_;                   // thread, then each exception entered
    std::map<std::string, EntryCost> messageEntries_;
    std::map<unsigned, std::string> exceptionNames_;
    Node* current_ = nullptr;
    uint64_t total_ = 0;
    // The last block: its length, and the call it made when it started at
    // a function's entry (undone when none of it ran: a debugger's stop or
    // an interrupt before its first instruction, which then starts again).
    uint32_t blockInstructions_ = 0;
    Node* blockCall_ = nullptr;
    EntryCost* blockMessage_ = nullptr;
};

// The static worst case that stack-report prints last (deepest thread-mode
// path plus the deepest interrupt) for the image at `imagePath`, from the
// call graphs of its objects in the cross build folder that holds it (the
// image's map there, named after it, lists them); 0 when they cannot be read.
uint32_t staticWorstStack(const std::string& imagePath, std::string* why = nullptr);

}  // namespace profile
