// Worst depth over a call graph as the compiler writes it.

#include <gtest/gtest.h>

#include <sstream>

#include "call_graph.h"

namespace {

stack::Graph graphOf(const char* text)
{
    stack::Graph graph;
    std::istringstream in(text);
    EXPECT_TRUE(graph.read(in));
    return graph;
}

// main(16) calls a(24) and b(8); b calls c(40) and a function pointer; c
// calls memcpy (no frame size) and, recursively, b.
const char* const kGraph = R"vcg(graph: { title: "x.cpp"
node: { title: "main" label: "int main()\nx.cpp:1:5\n16 bytes (static)" }
node: { title: "x.cpp:_ZL1av" label: "void a()\nx.cpp:2:6\n24 bytes (static)" }
node: { title: "b" label: "void b()\nx.cpp:3:6\n8 bytes (static)" }
node: { title: "c" label: "void c()\nx.cpp:4:6\n40 bytes (static)" }
node: { title: "memcpy" label: "void* memcpy(void*, const void*, size_t)\nstring.h:1:1" shape : ellipse }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "main" targetname: "x.cpp:_ZL1av" label: "x.cpp:1:10" }
edge: { sourcename: "main" targetname: "b" label: "x.cpp:1:20" }
edge: { sourcename: "b" targetname: "c" label: "x.cpp:3:10" }
edge: { sourcename: "b" targetname: "__indirect_call" label: "x.cpp:3:20" }
edge: { sourcename: "c" targetname: "memcpy" label: "x.cpp:4:10" }
edge: { sourcename: "c" targetname: "b" label: "x.cpp:4:20" }
}
)vcg";

TEST(CallGraph, WorstDepthFollowsTheDeepestDirectChain)
{
    const stack::Graph graph = graphOf(kGraph);
    const stack::Depth d = graph.worst("main");
    EXPECT_EQ(d.bytes, 16u + 8u + 40u);
    EXPECT_EQ(d.path, (std::vector<std::string>{"main", "b", "c", "memcpy"}));
    EXPECT_EQ(d.indirect, std::set<std::string>{"b"});
    EXPECT_EQ(d.unknown, std::set<std::string>{"memcpy"});
    EXPECT_TRUE(d.recursive);
}

TEST(CallGraph, FindsLocalFunctionsByPlainName)
{
    const stack::Graph graph = graphOf(kGraph);
    EXPECT_EQ(graph.find("a"), "x.cpp:_ZL1av");
    EXPECT_EQ(graph.find("main"), "main");
    EXPECT_EQ(graph.find("memcpy"), std::nullopt) << "no frame size: defined elsewhere";
}

TEST(CallGraph, RejectsTextThatIsNoGraph)
{
    stack::Graph graph;
    std::istringstream in("not a graph\n");
    EXPECT_FALSE(graph.read(in));
}

}  // namespace
