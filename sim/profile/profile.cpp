/*
 * Turns the machine's block and exception callbacks into call trees of executed instructions, one
 * tree per context, and prints them as tables or folded stacks. Each started block is mapped to a
 * function, matched against the active context's own call stack, and charged to the tree node on
 * top. Exceptions push and pop whole contexts, so an interrupted context's stack waits untouched.
 * Message costs are settled only when a frame is popped, so finish() has to run before the reports
 * if calls still open are to count.
 */
#include "profile.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "panel/widget.h"
#include "report.h"

namespace profile {

namespace {

std::string exceptionName(unsigned number)
{
    switch (number) {
    case sim::EXC_NMI: return "NMI";
    case sim::EXC_HARD_FAULT: return "HardFault";
    case sim::EXC_SVCALL: return "SVCall";
    case sim::EXC_SYSTICK: return "SysTick";
    default:
        return number >= sim::EXC_EXTERNAL_0 ? "external interrupt " + std::to_string(number - sim::EXC_EXTERNAL_0)
                                             : "exception " + std::to_string(number);
    }
}

std::string messageName(uint32_t message)
{
    switch (message) {
    case MSG_SCAN: return "MSG_SCAN";
    case MSG_PAINT: return "MSG_PAINT";
    case MSG_TIMER: return "MSG_TIMER";
    default: {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", message);
        return b;
    }
    }
}

}  // namespace

Profile::Profile(sim::Panel& panel) : panel_(panel)
{
    for (const elf::Symbol& s : panel.image().symbols()) {
        if (s.type != STT_FUNC || s.size == 0) continue;
        // Thumb function symbols carry bit 0 set, while blocks start at the even address: 0x101
        // becomes 0x100, which the entry test in blockStarted() compares for equality.
        const uint32_t start = s.value & ~1u;
        const std::string name = elf::demangled(s.name);
        const bool msgProc = name.size() >= 7 && name.compare(name.size() - 7, 7, "MsgProc") == 0 &&
                             name.rfind("RAM_Register", 0) != 0;
        functions_.push_back({name, start, start + s.size, msgProc});
    }
    std::sort(functions_.begin(), functions_.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
    // Aliases share a start address, and one entry must stand for them. From here on the vector
    // must keep its order, because tree nodes and the address cache hold indices into it.
    functions_.erase(std::unique(functions_.begin(), functions_.end(),
                                 [](const Function& a, const Function& b) { return a.start == b.start; }),
                     functions_.end());
    // The thread context stays at the bottom of active_ for good, so active_.back() is valid in
    // every callback. It has to be there before the observer is set.
    active_.push_back(&context("thread"));
    panel_.machine().setObserver(this);
}

Profile::~Profile() { panel_.machine().setObserver(nullptr); }

// A context is created on first use and never erased, so the raw pointers in active_ stay valid
// and repeated exceptions of one name add to the same tree.
Profile::Context& Profile::context(const std::string& name)
{
    auto& c = contexts_[name];
    if (!c) {
        c = std::make_unique<Context>();
        c->name = name;
    }
    return *c;
}

// The candidate is the last function that starts at or below the address, and it counts only if
// the address lies before its end. With functions at 0x100..0x120 and 0x140..0x160, 0x110 gives
// index 0 and 0x130 gives -1. Misses are cached too.
int Profile::functionAt(uint32_t address)
{
    if (auto it = blockFunction_.find(address); it != blockFunction_.end()) return it->second;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const Function& f) { return a < f.start; });
    int index = -1;
    if (it != functions_.begin() && address < std::prev(it)->end)
        index = static_cast<int>(std::prev(it) - functions_.begin());
    blockFunction_[address] = index;
    return index;
}

// Nodes are keyed by function under one parent, so a function reached along two paths, or
// recursively, has a separate node for each.
Profile::Node* Profile::child(Node* parent, int function)
{
    auto& c = parent->children[function];
    if (!c) c = std::make_unique<Node>(function, parent);
    return c.get();
}

// Closes the frames above `depth`. The context's count grows with callees as well, so a message
// procedure entered at count 100 and popped at 340 is charged 240; instructions of exceptions in
// between went to their own contexts.
void Profile::popTo(Context& c, size_t depth)
{
    while (c.stack.size() > depth) {
        const Frame& f = c.stack.back();
        if (f.message != nullptr) f.message->instructions += c.count - f.countAtEntry;
        c.stack.pop_back();
    }
}

// With frames entered at 0x1000 and 0x0FE0, an entry at 0x0FE0 drops the second and becomes a
// child of the first. A tail call made with the stack pointer restored thus replaces its caller's
// frame.
void Profile::enter(Context& c, int function, uint32_t sp)
{
    // A call leaves its callers' frames below it: frames entered at or below
    // this stack pointer have returned (the host calls in afresh, too).
    size_t depth = c.stack.size();
    while (depth > 0 && c.stack[depth - 1].entrySp <= sp) --depth;
    popTo(c, depth);
    Node* parent = c.stack.empty() ? &c.root : c.stack.back().node;
    Node* node = child(parent, function);
    ++node->calls;
    EntryCost* message = nullptr;
    if (function >= 0 && functions_[static_cast<size_t>(function)].messageProcedure) {
        const std::string entry = functions_[static_cast<size_t>(function)].name + "(" +
                                  messageName(panel_.machine().reg(sim::CpuReg::R1)) + ")";
        // The frame keeps this pointer until it is popped; std::map does not move its elements
        // when others are inserted.
        message = &messageEntries_[entry];
        message->name = entry;
        ++message->calls;
    }
    // The count is taken before blockStarted() adds the block, so the entry block is part of the
    // message's cost.
    c.stack.push_back({node, sp, message, c.count});
}

void Profile::blockStarted(uint32_t address, uint32_t instructions)
{
    Context& c = *active_.back();
    const int f = functionAt(address);
    const uint32_t sp = panel_.machine().reg(sim::CpuReg::Sp);
    const bool atStart = f >= 0 && functions_[static_cast<size_t>(f)].start == address;
    blockInstructions_ = instructions;
    // Cleared for every block, so that blockCut() can take back only a call that this very block
    // made.
    blockCall_ = nullptr;
    blockMessage_ = nullptr;
    // An empty stack is entered even in the middle of a function, since the code below needs a
    // frame on top to charge.
    if (atStart || c.stack.empty()) {
        enter(c, f, sp);
        blockCall_ = c.stack.back().node;
        blockMessage_ = c.stack.back().message;
    } else if (c.stack.back().node->function != f) {
        // A return into a caller on the stack, or a jump elsewhere.
        size_t depth = c.stack.size();
        while (depth > 0 && c.stack[depth - 1].node->function != f) --depth;
        // With main, f and g on the stack, a block in main gives depth 1: f and g are closed and
        // main is on top again.
        if (depth > 0) {
            popTo(c, depth);
        } else {
            // The frame is moved to a sibling node but keeps its entry stack pointer and its
            // message, and no call is counted.
            Node* parent = c.stack.back().node->parent;
            c.stack.back().node = child(parent != nullptr ? parent : &c.root, f);
        }
    }
    current_ = c.stack.back().node;
    // The whole block is charged in advance; blockCut() returns what did not run. The three
    // counters have to move together.
    current_->self += instructions;
    c.count += instructions;
    total_ += instructions;
}

// Of a block of 12 with 5 not run, 7 stay charged; with all 12 not run, its call is undone as
// well. The frame stays on the stack, and the restarted entry replaces it at the same stack
// pointer. A cut must arrive before the exception callback, which clears current_ and so makes a
// later cut do nothing.
void Profile::blockCut(uint32_t notRun)
{
    if (current_ == nullptr) return;
    if (blockCall_ != nullptr && notRun >= blockInstructions_) {
        // Not a call yet: the block starts again at the entry, which counts it then.
        if (blockCall_->calls > 0) --blockCall_->calls;
        if (blockMessage_ != nullptr && blockMessage_->calls > 0) --blockMessage_->calls;
    }
    blockCall_ = nullptr;
    blockMessage_ = nullptr;
    // The limits keep the unsigned counters from wrapping below zero.
    current_->self -= std::min<uint64_t>(notRun, current_->self);
    active_.back()->count -= std::min<uint64_t>(notRun, active_.back()->count);
    total_ -= std::min<uint64_t>(notRun, total_);
}

void Profile::exceptionEntered(unsigned number)
{
    auto [it, added] = exceptionNames_.emplace(number, exceptionName(number));
    Context& c = context(it->second);
    // Frames left from an earlier run of this exception are closed first, so its first block
    // starts a new path from the root.
    popTo(c, 0);
    ++c.root.calls;
    active_.push_back(&c);
    current_ = nullptr;
}

void Profile::exceptionReturned(unsigned)
{
    // The number is not used: the context entered last is the one that ends. The size check keeps
    // the thread context in place.
    if (active_.size() > 1) {
        popTo(*active_.back(), 0);
        active_.pop_back();
    }
    current_ = nullptr;
}

std::map<std::string, std::vector<FunctionCost>> Profile::functions() const
{
    std::map<std::string, std::vector<FunctionCost>> out;
    for (const auto& [name, c] : contexts_) {
        std::map<int, FunctionCost> costs;
        // Each path adds its instructions once to every distinct function on it.
        std::vector<int> path;
        // Returns the instructions of a node and all below it. If f runs 10 itself and calls
        // itself for 5 more, f gets self 15, calls 2 and inclusive 15, from the outer node alone
        // rather than 15 + 5.
        std::function<uint64_t(const Node&)> walk = [&](const Node& n) -> uint64_t {
            uint64_t below = n.self;
            path.push_back(n.function);
            for (const auto& [f, child] : n.children) below += walk(*child);
            if (&n != &c->root) {
                FunctionCost& cost = costs[n.function];
                cost.self += n.self;
                cost.calls += n.calls;
                // Counted once per path: only at the outermost frame of a function.
                if (std::count(path.begin(), path.end() - 1, n.function) == 0) cost.inclusive += below;
            }
            path.pop_back();
            return below;
        };
        walk(c->root);
        std::vector<FunctionCost> list;
        for (auto& [f, cost] : costs) {
            cost.name = f >= 0 ? functions_[static_cast<size_t>(f)].name : "(outside any function)";
            list.push_back(cost);
        }
        std::sort(list.begin(), list.end(), [](const FunctionCost& a, const FunctionCost& b) {
            return a.inclusive != b.inclusive ? a.inclusive > b.inclusive : a.name < b.name;
        });
        out[name] = list;
    }
    return out;
}

// The groups overlap, as a message procedure's instructions are also part of the host call that
// led to it, so the rows must not be summed.
std::vector<EntryCost> Profile::entries() const
{
    std::vector<EntryCost> out;
    for (const auto& [name, c] : contexts_) {
        if (name == "thread") continue;
        uint64_t sum = 0;
        std::function<void(const Node&)> add = [&](const Node& n) {
            sum += n.self;
            for (const auto& [f, child] : n.children) add(*child);
        };
        add(c->root);
        out.push_back({name, c->root.calls, sum});
    }
    // The functions the host calls, and message procedures per message.
    if (auto it = contexts_.find("thread"); it != contexts_.end()) {
        const Context& t = *it->second;
        std::function<uint64_t(const Node&)> sum = [&](const Node& n) {
            uint64_t s = n.self;
            for (const auto& [f, child] : n.children) s += sum(*child);
            return s;
        };
        // Children of the thread root are the functions entered while no caller was on the stack.
        for (const auto& [f, node] : t.root.children) {
            const std::string name = (f >= 0 ? functions_[static_cast<size_t>(f)].name : "?") + " (from the host)";
            out.push_back({name, node->calls, sum(*node)});
        }
    }
    for (const auto& [name, e] : messageEntries_) out.push_back(e);
    // Handlers reached through pointers from the drain: the scan handler and the timer callback.
    if (auto it = contexts_.find("thread"); it != contexts_.end()) {
        const auto costs = functions();
        for (const FunctionCost& f : costs.at("thread"))
            if (f.name == "default_timer_proc" || f.name == "Timer11OnExecute") out.push_back({f.name, f.calls, f.inclusive});
    }
    return out;
}

void Profile::writeTable(std::ostream& out) const
{
    char line[512];
    std::snprintf(line, sizeof line, "Instruction profile: %llu instructions\n\n", static_cast<unsigned long long>(total_));
    out << line;
    out << "Entry points, per call (instructions with callees)\n";
    for (const EntryCost& e : entries()) {
        const double perCall = e.calls ? static_cast<double>(e.instructions) / static_cast<double>(e.calls) : 0.0;
        if (e.instructions == 0 && e.calls == 0) continue;
        std::snprintf(line, sizeof line, "  %-48s %10llu calls %12.1f per call\n", e.name.c_str(),
                      static_cast<unsigned long long>(e.calls), perCall);
        out << line;
    }
    for (const auto& [name, list] : functions()) {
        out << "\n" << name << "\n";
        std::snprintf(line, sizeof line, "  %12s %6s %12s %10s %12s  %s\n", "self", "self%", "with callees", "calls",
                      "per call", "function");
        out << line;
        for (const FunctionCost& f : list) {
            // The share is of the total over all contexts, so the column of one context need not
            // reach 100%.
            const double share = total_ ? 100.0 * static_cast<double>(f.self) / static_cast<double>(total_) : 0.0;
            const double perCall = f.calls ? static_cast<double>(f.inclusive) / static_cast<double>(f.calls) : 0.0;
            std::snprintf(line, sizeof line, "  %12llu %5.1f%% %12llu %10llu %12.1f  %s\n",
                          static_cast<unsigned long long>(f.self), share, static_cast<unsigned long long>(f.inclusive),
                          static_cast<unsigned long long>(f.calls), perCall, f.name.c_str());
            out << line;
        }
    }
}

void Profile::writeFolded(std::ostream& out) const
{
    for (const auto& [name, c] : contexts_) {
        std::vector<std::string> path{name};
        std::function<void(const Node&)> walk = [&](const Node& n) {
            if (&n != &c->root)
                path.push_back(n.function >= 0 ? functions_[static_cast<size_t>(n.function)].name : "(unknown)");
            // Only the node's own instructions are written, because flame-graph tools add up the
            // descendants themselves.
            if (n.self > 0) {
                std::string stack;
                for (const std::string& p : path) {
                    std::string frame = p;
                    // A semicolon separates frames and a space precedes the count, so neither may
                    // remain in a name: "f(int, char)" becomes "f(int,_char)".
                    std::replace(frame.begin(), frame.end(), ';', ',');
                    std::replace(frame.begin(), frame.end(), ' ', '_');
                    stack += (stack.empty() ? "" : ";") + frame;
                }
                out << stack << " " << n.self << "\n";
            }
            for (const auto& [f, child] : n.children) walk(*child);
            if (&n != &c->root) path.pop_back();
        };
        walk(c->root);
    }
}

// Settles the open message calls. A block that starts afterwards finds an empty stack and counts
// as a new call, so this belongs at the end of a run.
void Profile::finish()
{
    for (auto& [name, c] : contexts_) popTo(*c, 0);
}

uint32_t staticWorstStack(const std::string& imagePath, std::string* why)
{
    try {
        // An image at build/panel.elf gives the folder "build" and the name "panel". Failures come
        // back as 0, with the reason in `why` if the caller passed one.
        const std::filesystem::path image(imagePath);
        const stack::Graph graph = stack::readGraph(image.parent_path().string(), image.stem().string());
        return stack::summarize(graph, {}, nullptr).total();
    } catch (const std::exception& e) {
        if (why != nullptr) *why = e.what();
        return 0;
    }
}

}  // namespace profile
