// Call graphs with stack use, as GCC writes them with -fcallgraph-info=su
// (one VCG file per object), and the worst stack depth below a function.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace stack {

struct Function {
    std::string title;      // unique name in the graph (file-qualified for local functions)
    std::string signature;  // as the compiler prints it
    std::optional<uint32_t> bytes;  // static frame size; none for functions defined elsewhere
    std::vector<std::string> callees;  // direct calls, by title
    bool callsIndirectly = false;
    std::string origin;  // the graph file that gave its frame size
    bool discarded = false;  // the linker dropped this copy
};

// A function with a frame size in two graph files: two objects define it.
struct Duplicate {
    std::string title;
    std::string first, second;  // the two graph files
};

struct Depth {
    uint32_t bytes = 0;
    std::vector<std::string> path;       // titles from the function down the deepest chain
    std::set<std::string> indirect;      // functions on that chain that also call through pointers
    std::set<std::string> unknown;       // callees on that chain with no frame size (library code)
    bool recursive = false;              // a cycle was cut
};

class Graph {
public:
    // Adds the nodes and edges of one VCG file, named `origin` in reports;
    // returns false when it is not one.
    bool read(std::istream& in, const std::string& origin = "");
    const std::map<std::string, Function>& functions() const { return functions_; }
    const std::vector<Duplicate>& duplicates() const { return duplicates_; }
    // The title of the function whose plain name (C name or signature before '(') is `name`, of the
    // functions not discarded.
    std::optional<std::string> find(const std::string& name) const;
    // The deepest chain of direct calls below `title`.
    Depth worst(const std::string& title) const;
    // The deepest chain of direct calls from `title` through functions of its
    // own graph file that ends in one calling through a pointer (that one's
    // frame included); none when no such function is reached.
    std::optional<Depth> worstToPointerCall(const std::string& title) const;
    // Marks the function that the object of graph file `origin` defines under
    // the assembler name `symbol` as discarded, as the linker's map names a
    // section it dropped; returns whether there was one. Calls to it still
    // count: of an inline function the linker keeps one copy and drops the
    // others, which their objects' callers name.
    bool discard(const std::string& origin, const std::string& symbol);

private:
    Depth worst(const std::string& title, std::set<std::string>& active, std::map<std::string, Depth>& memo) const;
    std::optional<Depth> worstToPointerCall(const std::string& title, const std::string& origin,
                                            std::set<std::string>& active) const;
    std::map<std::string, Function> functions_;
    std::vector<Duplicate> duplicates_;
};

}  // namespace stack
