// Worst depth over a call graph as the compiler writes it.

#include <gtest/gtest.h>

#include <sstream>

#include "call_graph.h"

namespace {

// Uses EXPECT because gtest's ASSERT returns without a value and does not compile in a function
// that returns one. After a failure the test goes on with whatever was read.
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

// The chain through a is 16 + 24 = 40 bytes, the one through b and c 64. The call from c back to b
// sets recursive but adds no second frame. memcpy has no size, so it adds nothing to the bytes,
// yet it ends the path and is listed as unknown; b is listed for its call through a pointer.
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

// The title of a local function carries its file and assembler name, so the plain name has to be
// matched another way; main's title is already plain.
TEST(CallGraph, FindsLocalFunctionsByPlainName)
{
    const stack::Graph graph = graphOf(kGraph);
    EXPECT_EQ(graph.find("a"), "x.cpp:_ZL1av");
    EXPECT_EQ(graph.find("main"), "main");
    EXPECT_EQ(graph.find("memcpy"), std::nullopt) << "no frame size: defined elsewhere";
}

// The timer module: run(8) calls check(4), and fire(16), which calls through
// a pointer; the widget module: fallback(64), which calls through one too.
const char* const kTimerModule = R"vcg(graph: { title: "timer.cpp"
node: { title: "run" label: "void run()\ntimer.cpp:1:6\n8 bytes (static)" }
node: { title: "check" label: "void check()\ntimer.cpp:2:6\n4 bytes (static)" }
node: { title: "fire" label: "void fire()\ntimer.cpp:3:6\n16 bytes (static)" }
node: { title: "fallback" label: "void fallback()\nwidget.h:1:6" shape : ellipse }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "run" targetname: "check" label: "timer.cpp:1:10" }
edge: { sourcename: "run" targetname: "fire" label: "timer.cpp:1:20" }
edge: { sourcename: "run" targetname: "fallback" label: "timer.cpp:1:30" }
edge: { sourcename: "fire" targetname: "__indirect_call" label: "timer.cpp:3:10" }
}
)vcg";
// Defines fallback with a frame size, where the timer module has a bare node for it. The local
// copy has its file in its title and is there for the discard test.
const char* const kWidgetModule = R"vcg(graph: { title: "widget.cpp"
node: { title: "fallback" label: "void fallback()\nwidget.cpp:1:6\n64 bytes (static)" }
node: { title: "widget.cpp:_ZL4copyv" label: "void copy()\nwidget.cpp:2:6\n8 bytes (static)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "fallback" targetname: "__indirect_call" label: "widget.cpp:1:10" }
}
)vcg";

// Reads both modules into one graph, so run's call to fallback leads to the definition in the
// other module. The second argument names the module, and discard takes the same name later.
stack::Graph modules()
{
    stack::Graph graph;
    std::istringstream timer(kTimerModule), widget(kWidgetModule);
    EXPECT_TRUE(graph.read(timer, "timer.ci"));
    EXPECT_TRUE(graph.read(widget, "widget.ci"));
    return graph;
}

// run to fire is 8 + 16 = 24. The way through fallback would give 8 + 64 = 72, but it leaves run's
// module. The path ends at the function that makes the pointer call, not at the placeholder, and a
// function with no such call below it gives no depth at all.
TEST(CallGraph, PointerCallIsReachedThroughTheFunctionsOwnModuleOnly)
{
    const stack::Graph graph = modules();
    const std::optional<stack::Depth> d = graph.worstToPointerCall("run");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, 8u + 16u) << "fallback calls through a pointer deeper, but in another module";
    EXPECT_EQ(d->path, (std::vector<std::string>{"run", "fire"}));
    EXPECT_FALSE(graph.worstToPointerCall("check").has_value()) << "no pointer call below";
}

// discard tells by its result whether that module defines the function, so the timer module's bare
// node for fallback does not count. After it, find no longer knows the name, but run still reaches
// 8 + 64 = 72, because the frame stays in the graph for its callers.
TEST(CallGraph, DiscardedFunctionIsNotFoundButItsCallersStillCountIt)
{
    stack::Graph graph = modules();
    EXPECT_TRUE(graph.discard("widget.ci", "fallback"));
    EXPECT_TRUE(graph.discard("widget.ci", "_ZL4copyv")) << "a local function by its assembler name";
    EXPECT_FALSE(graph.discard("timer.ci", "fallback")) << "defined by the other object";
    EXPECT_EQ(graph.find("fallback"), std::nullopt);
    EXPECT_EQ(graph.find("copy"), std::nullopt);
    EXPECT_EQ(graph.find("run"), "run");
    EXPECT_EQ(graph.worst("run").bytes, 8u + 64u);
}

// The one case where read has to return false; the helpers above expect true.
TEST(CallGraph, RejectsTextThatIsNoGraph)
{
    stack::Graph graph;
    std::istringstream in("not a graph\n");
    EXPECT_FALSE(graph.read(in));
}

}  // namespace
