// stack-report run as a program on folders made up for the case: what it
// refuses, and the figure of thread mode with an interrupt on top.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using test::ToolRun;

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class StackReport : public testing::Test {
protected:
    ToolRun run(const std::string& arguments)
    {
        return test::runProgram(std::string(STACK_REPORT) + " " + arguments, temp_);
    }

    // A cross build folder whose map links the objects `a` and `b`.
    fs::path crossBuild(const std::string& a, const std::string& b)
    {
        const fs::path build = dir_ / "cross";
        writeFile(build / "CMakeCache.txt", "CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/arm-none-eabi.cmake\n");
        writeFile(build / "panel_app.map", "LOAD CMakeFiles/m.dir/a.cpp.obj\nLOAD CMakeFiles/m.dir/b.cpp.obj\n");
        writeFile(build / "CMakeFiles/m.dir/a.cpp.ci", a);
        writeFile(build / "CMakeFiles/m.dir/b.cpp.ci", b);
        return build;
    }

    test::TempFolder temp_;
    const fs::path dir_ = temp_.path();
};

std::string graph(const std::string& nodes) { return "graph: { title: \"x\"\n" + nodes + "}\n"; }
std::string node(const std::string& name, int bytes)
{
    return "node: { title: \"" + name + "\" label: \"void " + name + "()\\nx.cpp:1:1\\n" + std::to_string(bytes) +
           " bytes (static)\" }\n";
}

const char* const kRoots[] = {"main", "SysTickIntHandler", "I2CIntHandler", "TouchScreenIntHandler",
                              "default_timer_proc", "CanvasMsgProc", "TimerMsgProc", "Timer11OnExecute",
                              "RAM_WidgetMessageQueueProcess"};

std::string everyRoot(int bytes)
{
    std::string nodes;
    for (const char* root : kRoots) nodes += node(root, bytes);
    return nodes;
}

TEST_F(StackReport, RefusesAFolderThatIsNotOneCrossBuild)
{
    writeFile(dir_ / "host/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\n");
    writeFile(dir_ / "nomap/CMakeCache.txt", "CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/arm-none-eabi.cmake\n");
    writeFile(dir_ / "stray.ci", graph(everyRoot(8)));
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {dir_.string(), "is not a build folder"},
        {(dir_ / "host").string(), "is not a cross build"},
        {(dir_ / "nomap").string(), "has no panel_app.map"},
        {(dir_ / "missing").string(), "missing"},
        {"", "build-dir"},
        {dir_.string() + " --frobnicate", "--frobnicate"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.err.rfind("stack-report: ", 0), 0u) << c.arguments << " gave: " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << " gave: " << r.err;
    }
}

TEST_F(StackReport, NamesAFunctionDefinedByTwoObjects)
{
    const fs::path build = crossBuild(graph(everyRoot(8)), graph(node("main", 16)));
    const ToolRun r = run(build.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("function main found twice: in " + (build / "CMakeFiles/m.dir/a.cpp.ci").string() +
                         " and in " + (build / "CMakeFiles/m.dir/b.cpp.ci").string()),
              std::string::npos)
        << r.err;
}

TEST_F(StackReport, AddsTheDeepestInterruptToTheDeepestThreadPath)
{
    // Thread: the drain (8) and the deeper delivery (post order, 12 + its
    // walk 4) below TimerMsgProc (16), which calls Timer11OnExecute (40)
    // through a pointer, which calls CRC16 (24): 104. Interrupts: 32
    // stacked + 8, or + 40 for the touch handler with its helper.
    std::string nodes;
    for (const char* root : kRoots)
        nodes += node(root, std::string(root) == "TimerMsgProc" ? 16 : std::string(root) == "Timer11OnExecute" ? 40 : 8);
    nodes += node("RAM_WidgetMessageSendPreOrder", 8) + node("RAM_WidgetMessageSendPostOrder", 12) + node("walk", 4) +
             "edge: { sourcename: \"RAM_WidgetMessageSendPostOrder\" targetname: \"walk\" label: \"x\" }\n";
    nodes += node("CRC16", 24) + node("driveForX", 32) +
             "edge: { sourcename: \"Timer11OnExecute\" targetname: \"CRC16\" label: \"x\" }\n"
             "edge: { sourcename: \"TouchScreenIntHandler\" targetname: \"driveForX\" label: \"x\" }\n";
    const fs::path build = crossBuild(graph(nodes), graph(""));
    const ToolRun r = run(build.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Thread mode and the deepest interrupt on top: 176 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("thread mode: 104  (queue drain > TimerMsgProc > Timer11OnExecute > CRC16)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("interrupt:   72  (TouchScreenIntHandler > driveForX)"), std::string::npos) << r.out;
}

TEST_F(StackReport, NamesAMissingEntryPointOnceAndFails)
{
    std::string nodes;
    for (const char* root : kRoots)
        if (std::string(root) != "Timer11OnExecute") nodes += node(root, 8);
    const ToolRun r = run(crossBuild(graph(nodes), graph("")).string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stack-report: no function Timer11OnExecute in the call graphs\n");
}

TEST_F(StackReport, VersionAndHelpFollowTheConventions)
{
    const ToolRun version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("stack-report ", 0), 0u) << version.out;
    const ToolRun help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos) << help.out;
}

}  // namespace
