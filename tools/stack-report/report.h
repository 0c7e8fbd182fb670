// The worst stack depth below each entry point of the image, from the call
// graphs of the objects linked into it (what stack-report prints), and the
// figure to hold against the image's stack: the deepest thread-mode path
// with the deepest interrupt on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_graph.h"

namespace stack {

// A folder that is not a usable cross build, or a file that is not a call graph.
struct BadBuild : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The call graphs of exactly the objects that the map file IMAGE.map in the
// cross build folder `dir` says were linked into the image.
std::vector<std::filesystem::path> graphFiles(const std::filesystem::path& dir, const std::string& image);
// All of them read into one graph, the functions that the map says the
// linker discarded marked so; throws BadBuild.
Graph readGraph(const std::filesystem::path& dir, const std::string& image);

struct Worst {
    uint32_t bytes = 0;
    std::string path;
};
// A required entry point that is not in the call graphs.
struct Missing {
    std::string name;
    std::string runs;  // the callback that needs it, if that is why it is required
};
struct Summary {
    Worst thread;
    Worst handler;
    std::vector<Missing> missing;
    uint32_t total() const { return thread.bytes + handler.bytes; }
};

// Each entry point of the image (and `extraRoots`, thread mode) with its
// deepest path, written to `out` when it is not null. The entry points are
// the system's fixed ones that the image has and the callbacks of its frames,
// found by their generated names; the deepest callback of each kind is added
// on top of the entry point that calls it through a pointer.
Summary summarize(const Graph& graph, const std::vector<std::string>& extraRoots, std::ostream* out);
// A function's title as a plain name.
std::string plainName(const Graph& graph, const std::string& title);

}  // namespace stack
