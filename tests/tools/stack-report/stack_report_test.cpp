// stack-report run as a program on folders made up for the case (what it
// refuses, which entry points it requires, how each kind of callback adds to
// the figure of thread mode with an interrupt on top) and on the real build's
// images.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using test::ToolRun;

// Creates the folders on the way and replaces a file that is already there, which lets one test
// build its folder again for each case.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Wraps nodes and edges in the frame of one module; the order of the lines inside is up to the
// caller.
std::string graph(const std::string& nodes) { return "graph: { title: \"x\"\n" + nodes + "}\n"; }
std::string node(const std::string& name, int bytes)
{
    // The doubled backslash writes a backslash and an n, not a line break: in the graph's text the
    // parts of a label are separated that way.
    return "node: { title: \"" + name + "\" label: \"void " + name + "()\\nx.cpp:1:1\\n" + std::to_string(bytes) +
           " bytes (static)\" }\n";
}
std::string edge(const std::string& from, const std::string& to)
{
    return "edge: { sourcename: \"" + from + "\" targetname: \"" + to + "\" label: \"x\" }\n";
}

class StackReport : public testing::Test {
protected:
    // The arguments go into the command line unquoted, so a case can pass several, or an empty one
    // written as ''.
    ToolRun run(const std::string& arguments)
    {
        return test::runProgram(std::string(STACK_REPORT) + " " + arguments, temp_);
    }

    // A cross build folder whose map links the objects `system` and the
    // frame module `_frame1`, and lists the sections of the functions
    // `discarded` of `system` as the linker's discards (a long section name
    // with its object on the next line, as the linker writes it).
    fs::path crossBuild(const std::string& system, const std::string& frame,
                        const std::vector<std::string>& discarded = {})
    {
        // The same folder on each call, so the next case of a loop overwrites the files of the one
        // before.
        const fs::path build = dir_ / "cross";
        // The map names the object and the call graph lies beside it with .ci in place of .obj;
        // the two names must stay in step, or the discards would not belong to this module.
        const std::string systemObject = "CMakeFiles/m.dir/system.cpp.obj";
        std::string map = "Discarded input sections\n\n";
        for (const std::string& name : discarded) {
            const std::string section = " .text." + name;
            // " .text.main" has 11 characters and is padded with 4 spaces to 15. "
            // .text.TouchScreenIntHandler" has 28, so its address moves to the next line behind 16
            // spaces. The cases with discards thus cover both forms.
            const bool wraps = section.size() >= 15;
            map += section + (wraps ? "\n" + std::string(16, ' ') : std::string(15 - section.size(), ' '));
            map += "0x00000000       0x10 " + systemObject + "\n";
        }
        map += "\nMemory Configuration\n\nLOAD " + systemObject + "\nLOAD CMakeFiles/m.dir/_frame1.cpp.obj\n";
        // The toolchain entry marks the folder as a cross build; a cache without it is refused.
        writeFile(build / "CMakeCache.txt", "CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/arm-none-eabi.cmake\n");
        writeFile(build / "panel_app.map", map);
        writeFile(build / "CMakeFiles/m.dir/system.cpp.ci", system);
        writeFile(build / "CMakeFiles/m.dir/_frame1.cpp.ci", frame);
        return build;
    }

    test::TempFolder temp_;
    // Must stay below temp_, which has to exist before its path is taken.
    const fs::path dir_ = temp_.path();
};

// system() gives each of these a node unless told to leave it out. Without main or a vector the
// report fails; TimerMsgProc may be missing as long as there is no timer callback.
const char* const kFixedRoots[] = {"main", "SysTickIntHandler", "I2CIntHandler", "TouchScreenIntHandler",
                                   "default_timer_proc", "CanvasMsgProc", "TimerMsgProc",
                                   "RAM_WidgetMessageQueueProcess"};

// Every fixed entry point, 8 bytes each but TimerMsgProc's 16, with the
// timer and canvas procedures calling through pointers. The drain (8) and
// the deeper delivery (post order, 12 + its walk 4) lie below a message
// procedure: 24. The touch handler reaches 72 with its helper (32 stacked).
std::string system(const std::vector<std::string>& without = {})
{
    std::string nodes;
    // Leaves out just the node. The edges below are written all the same, so a name in `without`
    // can still occur as a caller that has no definition.
    for (const char* root : kFixedRoots)
        if (std::find(without.begin(), without.end(), root) == without.end())
            nodes += node(root, std::string(root) == "TimerMsgProc" ? 16 : 8);
    nodes += edge("TimerMsgProc", "__indirect_call") + edge("CanvasMsgProc", "__indirect_call");
    // The post-order delivery takes 12 + 4 = 16 and the pre-order one 8, so the drain's own 8
    // bytes plus 16 give the 24 that the figures of the callbacks start from.
    nodes += node("RAM_WidgetMessageSendPreOrder", 8) + node("RAM_WidgetMessageSendPostOrder", 12) + node("walk", 4) +
             edge("RAM_WidgetMessageSendPostOrder", "walk");
    // 8 for the handler, 32 for this helper and 32 stacked on entry make the 72.
    nodes += node("driveForX", 32) + edge("TouchScreenIntHandler", "driveForX");
    return nodes;
}

TEST_F(StackReport, RefusesAFolderThatIsNotOneCrossBuild)
{
    writeFile(dir_ / "host/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\n");
    writeFile(dir_ / "nomap/CMakeCache.txt", "CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/arm-none-eabi.cmake\n");
    // A call graph alone does not make a build folder: this one lies in the folder of the first
    // case, which has no CMakeCache.txt.
    writeFile(dir_ / "stray.ci", graph(system()));
    struct Case {
        std::string arguments;
        std::string message;
    };
    // The cases with --image '' and --frobnicate use that same unfit folder, yet the message must
    // be about the option.
    const Case cases[] = {
        {dir_.string(), "is not a build folder"},
        {(dir_ / "host").string(), "is not a cross build"},
        {(dir_ / "nomap").string(), "has no panel_app.map"},
        {(dir_ / "missing").string(), "missing"},
        {"", "build-dir"},
        {dir_.string() + " --image ''", "--image: must not be empty"},
        {dir_.string() + " --frobnicate", "--frobnicate"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_EQ(r.err.rfind("stack-report: ", 0), 0u) << c.arguments << " gave: " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << " gave: " << r.err;
    }
}

// main is in both modules and neither is discarded, so there is no telling which frame size
// counts. The message names both files, _frame1 first.
TEST_F(StackReport, NamesAFunctionDefinedByTwoObjects)
{
    const fs::path build = crossBuild(graph(system()), graph(node("main", 16)));
    const ToolRun r = run(build.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("function main found twice: in " + (build / "CMakeFiles/m.dir/_frame1.cpp.ci").string() +
                         " and in " + (build / "CMakeFiles/m.dir/system.cpp.ci").string()),
              std::string::npos)
        << r.err;
}

// Each case adds a few functions to the fixed entry points and compares whole pieces of the
// report. A callback is listed with its own depth, and the deepest of its kind is also added on
// top of the function that calls it through a pointer.
TEST_F(StackReport, ListsEachCallbackOfTheFramesAndAddsTheDeepestOfAKindOnTopOfItsCaller)
{
    struct Case {
        const char* kind;
        std::string frame;   // the frame module's functions
        std::string system;  // more functions of the system's object
        // Pieces that must appear word for word, line breaks included, so a changed figure or path
        // fails the case.
        std::vector<std::string> lines;
        // Names that must not appear anywhere, such as Timer13OnExecute, which looks like a
        // callback but lies in the system's object, not in a frame module.
        std::vector<std::string> absent;
    };
    // Timer11OnExecute is 24 + 40 + 24 = 88 from the drain, and on top of TimerMsgProc 24 + 16 +
    // 64 = 104; with the interrupt's 72 that gives 176. For paint, 24 + 8 + 100 = 132.
    // ButtonMsgProc is 24 + 48 + 8 = 80 and is stacked on no pointer call, as the drain delivers
    // to it directly. For touch, 32 stacked + 8 + 4 + 40 = 84 exceeds the 72 through driveForX,
    // while the pointer function alone is 32 + 40 = 72.
    const Case cases[] = {
        {"timer: TimerMsgProc (16) calls Timer11OnExecute (40), which calls CRC16 (24)",
         node("Timer11OnExecute", 40) + node("Timer12OnExecute", 8) + node("CRC16", 24) +
             edge("Timer11OnExecute", "CRC16") + node("Frame12OnCreate", 200),
         node("Timer13OnExecute", 300),
         {"  Timer11OnExecute: 88  (timer callback, from the queue drain)\n"
          "      deepest: queue drain > Timer11OnExecute > CRC16\n",
          "  Timer12OnExecute: 32  (timer callback, from the queue drain)\n",
          "  TimerMsgProc: 40  (timer messages, from the queue drain)\n"
          "      deepest: queue drain > TimerMsgProc\n"
          "      calls through pointers from: TimerMsgProc\n"
          "      with Timer11OnExecute: 104\n",
          "Thread mode and the deepest interrupt on top: 176 bytes\n"
          "  thread mode: 104  (queue drain > TimerMsgProc > Timer11OnExecute > CRC16)\n"
          "  interrupt:   72  (TouchScreenIntHandler > driveForX)\n"},
         {"Timer13OnExecute", "Frame12OnCreate"}},
        {"paint: CanvasMsgProc (8) calls OnFrame12Paint (100)",
         node("OnFrame12Paint", 100),
         "",
         {"  OnFrame12Paint: 124  (paint callback, from the queue drain)\n",
          "  CanvasMsgProc: 32  (canvas messages, from the queue drain)\n"
          "      deepest: queue drain > CanvasMsgProc\n"
          "      calls through pointers from: CanvasMsgProc\n"
          "      with OnFrame12Paint: 132\n",
          "  thread mode: 132  (queue drain > CanvasMsgProc > OnFrame12Paint)\n"},
         {}},
        {"message procedure: the drain delivers to ButtonMsgProc (48), which calls CanvasMsgProc",
         node("ButtonMsgProc", 48) + edge("ButtonMsgProc", "CanvasMsgProc"),
         "",
         {"  ButtonMsgProc: 80  (message procedure of a frame's widget, from the queue drain)\n"
          "      deepest: queue drain > ButtonMsgProc > CanvasMsgProc\n",
          "  thread mode: 80  (queue drain > ButtonMsgProc > CanvasMsgProc)\n"},
         {"with ButtonMsgProc"}},
        {"touch: TouchScreenIntHandler (8) calls report (4), which calls the frame's pointer (40)",
         "node: { title: \"x.cpp:_ZN12_GLOBAL__N_17pointerEmll\" label: \"void {anonymous}::pointer(uint32_t, "
         "int32_t, int32_t)\\nx.cpp:1:1\\n40 bytes (static)\" }\n" +
             node("OnlyMessage", 80),
         node("report", 4) + edge("TouchScreenIntHandler", "report") + edge("report", "__indirect_call"),
         {"  TouchScreenIntHandler: 72  (external interrupt 17)\n"
          "      deepest: TouchScreenIntHandler > driveForX\n"
          "      with {anonymous}::pointer: 84\n"
          "  {anonymous}::pointer: 72  (touch callback, from TouchScreenIntHandler)\n",
          "  interrupt:   84  (TouchScreenIntHandler > report > {anonymous}::pointer)\n"},
         {"OnlyMessage"}},
    };
    for (const Case& c : cases) {
        // The case's extra functions are joined to the system's before the module is wrapped, so
        // its edges can start from a fixed entry point.
        const ToolRun r = run(crossBuild(graph(system() + c.system), graph(c.frame)).string());
        EXPECT_EQ(r.status, 0) << c.kind << ": " << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.kind << ":\n" << r.out;
        for (const std::string& name : c.absent)
            EXPECT_EQ(r.out.find(name), std::string::npos) << c.kind << ": " << name << " listed:\n" << r.out;
    }
}

// A function the linker discarded must count as missing even though the call graph still has it,
// so the cases come in pairs with the same expected message.
TEST_F(StackReport, FailsNamingARequiredEntryPointThatIsMissingOnce)
{
    struct Case {
        const char* what;
        std::vector<std::string> without;    // not in the call graphs
        std::vector<std::string> discarded;  // in them, but discarded by the linker
        std::string frame;
        int status;
        // Compared with the whole of the error output, so a second message, or the same one twice,
        // fails the case.
        std::string err;
    };
    // Two callbacks need the same missing procedure, but the message appears once, for
    // Timer11OnExecute.
    const std::string timers = node("Timer11OnExecute", 8) + node("Timer12OnExecute", 8);
    const Case cases[] = {
        {"no main", {"main"}, {}, "", 1, "stack-report: no function main in the call graphs\n"},
        {"main discarded", {}, {"main"}, "", 1, "stack-report: no function main in the call graphs\n"},
        {"a vector discarded", {}, {"TouchScreenIntHandler"}, "", 1,
         "stack-report: no function TouchScreenIntHandler in the call graphs\n"},
        {"no TimerMsgProc for two timer callbacks", {"TimerMsgProc"}, {}, timers, 1,
         "stack-report: no function TimerMsgProc in the call graphs to run Timer11OnExecute\n"},
        {"no TimerMsgProc and no timer callback", {"TimerMsgProc"}, {}, "", 0, ""},
        {"TimerMsgProc discarded and no timer callback", {}, {"TimerMsgProc"}, "", 0, ""},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(crossBuild(graph(system(c.without)), graph(c.frame), c.discarded).string());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A missing procedure that nothing needs must not be mentioned either, though system()
        // still writes its edge to the pointer call.
        if (c.status == 0) {
            EXPECT_EQ(r.out.find("TimerMsgProc"), std::string::npos) << c.what << ":\n" << r.out;
        }
    }
}

// Runs on the images as really built, so it looks for names and no figures: the pieces stop before
// the number, and a change in frame sizes does not break the test.
TEST_F(StackReport, ReportsEachImageOfTheCrossBuildWithItsOwnCallbacks)
{
    struct Case {
        std::string image;
        std::vector<std::string> lines;
        // What belongs to the other image: both come from one build folder, and callbacks of one
        // must not show up in the report of the other.
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"panel_app",
         {"  TimerMsgProc: ", "      with Timer11OnExecute: ", "  Timer11OnExecute: ", "      with OnFrame12Paint: ",
          "  OnFrame12Paint: "},
         {"touch callback", "message procedure of a frame's widget"}},
        {"touch_demo",
         {"      with OnFrame10Paint: ", "  OnFrame10Paint: ", "  ButtonMsgProc: ", "  SketchMsgProc: ",
          "  TouchMsgProc: ", "      with {anonymous}::touch_pointer_message: ",
          "  {anonymous}::touch_pointer_message: "},
         {"TimerMsgProc", "OnExecute"}},
    };
    for (const Case& c : cases) {
        const ToolRun r = run("--image " + c.image + " " + PANEL_CROSS_DIR);
        EXPECT_EQ(r.status, 0) << c.image << ": " << r.err;
        // A warning would fail this too, although the status is already 0.
        EXPECT_EQ(r.err, "") << c.image;
        EXPECT_NE(r.out.find("Thread mode and the deepest interrupt on top: "), std::string::npos) << r.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.image << ":\n" << r.out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(r.out.find(text), std::string::npos) << c.image << ": " << text << " listed:\n" << r.out;
    }
}

// Both options work without a build folder, which is otherwise required. The version is matched at
// its start alone, so a new number needs no change here.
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
