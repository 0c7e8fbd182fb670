// Debian's GDB against panel-sim's stub, in batch mode, on the real image
// with modbus-slave serving fixed values: breakpoints and backtraces with the
// image's symbols, finish out of an interrupt handler, watchpoints, single
// steps (over a service call, over IT blocks, with interrupts held back),
// the system control block, fatal states as signals with their decoded
// fault status, the monitor commands, load, an unchanged profile, an
// interrupt from GDB, and a second GDB refused.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "slave_process.h"
#include "temp_folder.h"

namespace {

// Runs the simulator and GDB as child processes and checks what GDB prints for a script of
// commands. Child collects a process's output and exit status. PanelUnderGdb starts a Modbus slave
// and then the simulator, learns the stub's port from its output and writes GDB's script. A table
// of cases drives one parameterised test, where GDB is waited for first, because the kill at the
// end of its script is what lets the simulator end. Two further tests compare profiles with and
// without GDB and interrupt a running panel. The constant bounds each wait for output or exit.
constexpr auto kPatience = std::chrono::seconds(120);

// A program run as a child, its standard output and error on one pipe.
class Child {
public:
    // Takes argv by value, because the child passes pointers into these strings to execvp. When
    // pipe or fork fails no process is recorded, and finish() then returns -1.
    Child(std::vector<std::string> argv, const std::string& folder)
    {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams share one pipe, so the collected output keeps the order in which the
            // child wrote to them.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            // _exit leaves at once, without running the exit handlers or flushing the stream
            // buffers that the child has copied from the test program. 126 and 127 follow the
            // shell's convention for a command that cannot be run or is not found.
            if (chdir(folder.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        // The parent must give up its copy of the write end. While it is open, the pipe does not
        // report its end, even after the child has gone.
        close(out[1]);
        fd_ = out[0];
    }
    // A test that leaves early, as ASSERT does, still ends its child here. After a finish() there
    // is no process left to kill, since pid_ is -1 by then.
    ~Child()
    {
        if (pid_ > 0) finish(SIGKILL);
        if (fd_ >= 0) close(fd_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    // Reads until `text` has appeared; false when the output ended first.
    bool waitFor(const std::string& text)
    {
        // Searches everything collected so far, so text that came in during an earlier wait counts
        // at once.
        return waitUntil([&] { return output_.find(text) != std::string::npos; });
    }
    // Reads until the output matches `pattern`; the first match, or "".
    std::string waitForMatch(const std::regex& pattern, size_t group)
    {
        // The match refers into output_, so the group is copied out before anything more is read.
        // When the wait fails, the last search has left it empty.
        std::smatch m;
        waitUntil([&] { return std::regex_search(output_, m, pattern); });
        return m.empty() ? "" : m[group].str();
    }

    // Sends `signal` (0: none), reads the rest and returns the exit status
    // (-1 when the child did not exit by itself in time).
    int finish(int signal = 0)
    {
        // No process was started, or an earlier call has already collected it.
        if (pid_ <= 0) return -1;
        if (signal != 0) kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Keeps reading while it waits for the exit: a child that fills the pipe blocks in its
        // write and would not get as far as exiting.
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // What the child wrote just before its exit may still be in the pipe. This takes
                // it without waiting, until nothing more is there or the pipe has ended.
                while (readSome(0) == Read::Data) {
                }
                // Once collected, the process number may be given to another process, so it must
                // not be signalled again.
                pid_ = -1;
                // A child ended by a signal has no exit status of its own and counts as -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Once the output has ended, the exit is near: look again shortly.
            if (readSome(100) == Read::End) poll(nullptr, 0, 10);
        }
        // Out of time: the child is killed, and waited for so that no zombie remains.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

private:
    // Data: bytes were added to output_. Quiet: nothing came in the given time. End: the pipe is
    // closed, and further reads report the same.
    enum class Read { Data, Quiet, End };

    // Asks the predicate before the first read and again after each piece of output, so End gives
    // false only when the last piece did not satisfy it either. A single read waits at most a
    // second, so the deadline is looked at regularly even when the child is silent.
    template <typename Seen>
    bool waitUntil(Seen seen)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!seen()) {
            if (std::chrono::steady_clock::now() > deadline || readSome(1000) == Read::End) return false;
        }
        return true;
    }

    Read readSome(int timeoutMs)
    {
        if (fd_ < 0) return Read::End;
        pollfd p{fd_, POLLIN, 0};
        // Waits here instead of in read(), which has no time limit. An interrupted poll counts as
        // Quiet, and the callers simply try again.
        if (poll(&p, 1, timeoutMs) <= 0) return Read::Quiet;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        // Zero bytes means that the last write end has been closed. Setting fd_ to -1 makes later
        // calls return End at once and keeps the destructor from closing the number again.
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return Read::End;
        }
        output_.append(buffer, static_cast<size_t>(n));
        return Read::Data;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

// panel-sim on the image with its stub on a free port, COM1 on a
// modbus-slave that serves 11, 22, ... 77.
class PanelUnderGdb {
public:
    explicit PanelUnderGdb(std::vector<std::string> options)
        : slave_({"--values", "11,22,33,44,55,66,77"}), sim_(arguments(options), folder_.path().string())
    {
        port_ = sim_.waitForMatch(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)\n"), 1);
    }

    const std::string& port() const { return port_; }
    const test::TempFolder& folder() const { return folder_; }
    Child& sim() { return sim_; }

    // GDB's command line for a script of `commands` after connecting.
    std::vector<std::string> gdb(const std::vector<std::string>& commands) const
    {
        // A fixed name in this panel's folder, so a second call would overwrite the first script.
        // The stream closes as the function returns, before the caller can start GDB with it.
        const std::string script = folder_.file("commands.gdb");
        std::ofstream out(script);
        out << "target remote :" << port_ << "\n";
        for (const std::string& c : commands) out << c << "\n";
        // -batch makes GDB leave after the script and ask for no confirmation, which kill would
        // otherwise do; -nx keeps a user's own GDB settings out.
        return {PANEL_GDB, "-batch", "-nx", "-x", script, PANEL_APP_ELF};
    }

private:
    std::vector<std::string> arguments(const std::vector<std::string>& options) const
    {
        // Port 0 lets the system choose, so tests can run side by side. The caller's options come
        // last.
        std::vector<std::string> a{PANEL_SIM, "--image", PANEL_APP_ELF, "--com1", slave_.path(), "--gdb", "0"};
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }

    // The order of these members matters. The simulator runs in folder_ and is given
    // slave_.path(), so both must exist before sim_ is built. Destruction goes the other way: the
    // simulator ends first, then the slave, and the folder goes last.
    test::TempFolder folder_;
    test::SlaveProcess slave_;
    Child sim_;
    std::string port_;
};

// A case whose panel reaches a fatal state expects exit status 1 from the simulator, the others 0,
// although all the scripts end with kill.
struct GdbCase {
    const char* name;
    std::vector<std::string> commands;  // after `target remote`, with the panel halted at ResetISR
    std::vector<std::string> shown;     // in GDB's output, in this order
    int simExit;                        // panel-sim's exit status
    // The default lets a case leave this out.
    std::vector<std::string> absent = {};  // nowhere in GDB's output
};

// GDB's Python: the address of the first IT instruction of `function`, and
// the instructions that the panel has run (from `monitor time`).
const std::vector<std::string> kFindIt = {
    "python",
    "def first_it(function):",
    "    block = gdb.block_for_pc(int(gdb.parse_and_eval('(unsigned)&' + function)) & ~1)",
    "    for insn in gdb.selected_frame().architecture().disassemble(block.start, block.end - 2):",
    "        if insn['asm'].split()[0] == 'it':",
    "            return insn['addr']",
    "    raise gdb.GdbError('no IT instruction in ' + function)",
    "def instructions():",
    "    return int(gdb.execute('monitor time', to_string=True).split(',')[1].split()[0])",
    "def where(start):",
    "    print('ran %d instruction(s) to IT + %d' % (instructions() - start, int(gdb.parse_and_eval('$pc')) - it))",
    "it = first_it('GrStringWidthGet')",
    "gdb.execute('break *%d' % it)",
    "end",
};

// The commands of `a`, then those of `b`.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    // Works on its own copy of the first list, so cases can share kFindIt and add different
    // commands.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class GdbSession : public testing::TestWithParam<GdbCase> {};

TEST_P(GdbSession, ShowsWhatTheImageDoes)
{
    // --gdb-wait holds the panel at its first instruction until GDB has connected, so a script can
    // set breakpoints before anything has run.
    PanelUnderGdb panel({"--gdb-wait", "--fast"});
    // Without a port the script would have nothing to connect to; the simulator's own output then
    // says why.
    ASSERT_FALSE(panel.port().empty()) << panel.sim().output();
    Child gdb(panel.gdb(GetParam().commands), panel.folder().path().string());
    EXPECT_EQ(gdb.finish(), 0) << gdb.output();
    // The search goes on behind the last hit, so the texts must come in order, and a text listed
    // twice must appear twice: the reset case wants the values 11 to 77 once before and once after
    // the second reset. A missing text leaves the position alone, so the rest are still checked.
    size_t at = 0;
    for (const std::string& text : GetParam().shown) {
        const size_t found = gdb.output().find(text, at);
        EXPECT_NE(found, std::string::npos) << "'" << text << "' after offset " << at << " in\n" << gdb.output();
        if (found != std::string::npos) at = found + text.size();
    }
    // These are looked for in the whole output, not just behind the last hit.
    for (const std::string& text : GetParam().absent)
        EXPECT_EQ(gdb.output().find(text), std::string::npos) << "'" << text << "' in\n" << gdb.output();
    // Comes after GDB has ended, since its kill is what ends the panel.
    EXPECT_EQ(panel.sim().finish(), GetParam().simExit) << panel.sim().output();
}

// The case names become test names, so they must be unique and made of letters and digits. Many
// scripts delete their breakpoints before finish or next, which would otherwise stop at them
// early. The order of the texts carries meaning: in the reverse-continue case the tick counter
// stands at 99, the first step back stops at the store that made it 99 and shows 99 as old and 98
// as new, the second shows 98 and 97, and print then gives 97.
INSTANTIATE_TEST_SUITE_P(
    Image, GdbSession,
    testing::Values(
        GdbCase{"BreakpointBacktraceAndTheValuesOfTheFirstRead",
                {"break Timer11OnExecute", "continue", "bt", "delete", "finish", "print AI_value", "kill"},
                {"ResetISR ()", "Breakpoint 1", ", Timer11OnExecute ()", "#1 ", "TimerMsgProc",
                 "RAM_WidgetMessageQueueProcess", "TimerMsgProc (", "= {11, 22, 33, 44, 55, 66, 77}"},
                0},
        GdbCase{"WatchpointStopsInsideTheQueueAdd",
                {"watch g_ulMQWrite", "continue", "bt 1", "kill"},
                {"Hardware watchpoint 1: g_ulMQWrite", "New value = ", "#0  ", "RAM_WidgetMessageQueueAdd ("},
                0},
        GdbCase{"FinishFromTheTickHandlerStopsWhereTheTickReturnsToTheResidentFirmware",
                {"break hmi_TimerTrigger", "continue", "delete", "finish", "print/x $pc", "print g_TimerTicksCount",
                 "kill"},
                {"Breakpoint 1", ", hmi_TimerTrigger ()", "0x00003000 in ?? ()", "= 0x3000", "= 1"},
                0},
        GdbCase{"StepiRunsOneInstruction",
                {"break Timer11OnExecute", "continue", "set $before = $pc", "x/i $pc", "stepi",
                 "print ($pc - $before == 2) || ($pc - $before == 4)", "kill"},
                {"Breakpoint 1", ", Timer11OnExecute ()", "= true"},
                0},
        GdbCase{"FatalStateStopsWithItsSignalInsteadOfEndingTheRun",
                {"break Timer11OnExecute", "continue", "set $pc = 0x70000000", "continue", "print/x $pc",
                 "print AI_value[0]", "kill"},
                {"instruction fetch at 0x70000000 outside mapped memory", "Program received signal SIGSEGV",
                 "= 0x70000000", "= 0"},
                1},
        // No service lies at 0x3010: a step there is a fatal state, not a panel that spins for good.
        GdbCase{"AStepIntoTheTrapPageWhereNoServiceLiesIsAFatalState",
                {"break Timer11OnExecute", "continue", "set $pc = 0x3010", "stepi", "print/x $pc", "kill"},
                {"jump to 0x00003010 in the resident firmware's trap page, where no service lies",
                 "Program received signal SIGSEGV", "= 0x3010"},
                1},
        // Each Modbus exchange outlasts a tick: the tick waits until the step is done.
        GdbCase{"NextOverTheServiceCallOfAModbusReadStaysInTheCaller",
                {"break mbrtum.cpp:37", "continue", "delete", "next", "bt 2", "print AI_value", "kill"},
                {"Breakpoint 1, mrm_ReadAIO", "37\t", "38\t", "#0  mrm_ReadAIO (", "#1  ", "Timer11OnExecute ()",
                 "= {0, 0, 0, 0, 0, 0, 0}"},
                0,
                {"SysTickIntHandler", "hmi_TimerTrigger", "signal handler called"}},
        GdbCase{"WithStepIrqOnTheTickComesInDuringTheNext",
                {"break mbrtum.cpp:37", "continue", "delete", "monitor step-irq on", "next", "bt", "kill"},
                {"Breakpoint 1, mrm_ReadAIO", "step-irq on: interrupts come in while GDB steps", "#0  ",
                 "<signal handler called>", "mrm_ReadAIO (", "Timer11OnExecute ()"},
                0},
        // The service runs on the host, yet the tick's frame leads back to the image's caller.
        GdbCase{"ABacktraceInATickDuringAServiceCallShowsTheImageFramesBeneathIt",
                {"break mbrtum.cpp:37", "continue", "delete", "break hmi_TimerTrigger", "continue", "bt", "finish",
                 "finish", "bt 1", "kill"},
                {"Breakpoint 2, hmi_TimerTrigger ()", "#0  hmi_TimerTrigger ()", "<signal handler called>",
                 "mrm_ReadAIO (", "Timer11OnExecute ()", "TimerMsgProc (", "RAM_WidgetMessageQueueProcess ()",
                 " in mrm_ReadAIO (", "Value returned is", "#0  0x", " in Timer11OnExecute ()"},
                0},
        // The first IT block of the text's measure is one move of 14 into r3
        // under cs (the index of '.' for a byte outside the font): with C
        // clear its condition fails, with C set it holds.
        GdbCase{"StepiAtAnItBlockWhoseConditionFailsRunsOneInstructionAtATime",
                kFindIt + std::vector<std::string>{"continue", "delete", "set $xpsr = $xpsr & ~0x20000000",
                                                   "set $r3 = 7", "python start = instructions()", "stepi",
                                                   "python where(start)", "stepi", "python where(start)",
                                                   "print $r3", "kill"},
                {"Breakpoint 1, 0x", "ran 1 instruction(s) to IT + 2", "ran 2 instruction(s) to IT + 4", "= 7"},
                0},
        GdbCase{"StepiAtAnItBlockWhoseConditionHoldsRunsItsInstruction",
                kFindIt + std::vector<std::string>{"continue", "delete", "set $xpsr = $xpsr | 0x20000000",
                                                   "set $r3 = 7", "python start = instructions()", "stepi",
                                                   "python where(start)", "stepi", "python where(start)",
                                                   "print $r3", "kill"},
                {"Breakpoint 1, 0x", "ran 1 instruction(s) to IT + 2", "ran 2 instruction(s) to IT + 4", "= 14"},
                0},
        GdbCase{"TheSystemControlBlockAndSysTickReadAsTheCoreStands",
                {"break Timer11OnExecute", "continue", "x/4xw 0xE000ED00", "x/4xw 0xE000E010",
                 "print/x *(unsigned*)0xE000ED24", "print/x *(unsigned*)0xE000ED28", "delete",
                 "break hmi_TimerTrigger", "continue", "print/x *(unsigned*)0xE000ED04 & 0x1ff",
                 "print/x *(unsigned*)0xE000ED24", "kill"},
                {"Breakpoint 1", "0xe000ed00:\t0x412fc231\t0x00000800\t0x60000000\t0xfa050000",
                 "0xe000e010:\t0x00000007\t0x0007a11f\t0x", "\t0x8007a11f", "= 0x0", "= 0x0", "Breakpoint 2",
                 "= 0xf", "= 0x800"},
                0},
        // A slot bound to a function's address without the Thumb bit.
        GdbCase{"AFaultStopsWithTheFaultingInstructionAndItsDecodedStatus",
                {"break Timer11OnExecute", "continue", "delete",
                 "set var uart_BinSendCmd = (void*)((unsigned)&Timer11OnExecute & ~1)", "continue",
                 "print/x *(unsigned*)0xE000ED28", "print/x *(unsigned*)0xE000ED2C", "bt", "kill"},
                {"stuck in FaultISR", "after HardFault (exception 3) (invalid state", " in Timer11OnExecute)",
                 "interrupted at pc=0x", " in Timer11OnExecute  lr=",
                 "fault status: CFSR=0x00020000  HFSR=0x40000000: INVSTATE (invalid state: a branch to an address "
                 "without the Thumb bit), FORCED (escalated to HardFault)",
                 "Program received signal SIGABRT", "= 0x20000", "= 0x40000000", "#0  FaultISR ()",
                 "<signal handler called>", "Timer11OnExecute ()", "mrm_ReadAIO ("},
                1},
        // The stop is at the call itself, not at address 0.
        GdbCase{"ACallThroughANullWidgetSlotIsANullCall",
                {"break Timer11OnExecute", "continue", "delete", "set var WidgetMessageQueueAdd = 0", "continue",
                 "print/x *(unsigned*)0xE000ED28", "x/i $pc", "kill"},
                {"call through a null slot (branch to address 0) from 0x", " in hmi_TimerTrigger",
                 "fault status: CFSR=0x00020000  HFSR=0x40000000: INVSTATE", "Program received signal SIGSEGV",
                 "= 0x20000", "=> 0x", " <hmi_TimerTrigger", ">:\tblx\tr"},
                1},
        // Backwards: the snapshots and the inputs kept since boot bring any earlier instruction back.
        GdbCase{"ReverseContinueStopsAtTheStoreThatLastWroteAWatchedVariable",
                {"break Timer11OnExecute", "continue", "print g_TimerTicksCount", "watch g_TimerTicksCount",
                 "reverse-continue", "bt 1", "reverse-continue", "print g_TimerTicksCount", "delete 2", "continue",
                 "kill"},
                {"Breakpoint 1", "= 99", "Hardware watchpoint 2: g_TimerTicksCount", "Old value = 99",
                 "New value = 98", "#0  0x", " in hmi_TimerTrigger ()", "Old value = 98", "New value = 97", "= 97",
                 "Breakpoint 1.1, Timer11OnExecute ()"},
                0,
                {"Target remote does not support"}},
        GdbCase{"ReverseStepiThenStepiComeBackToTheSamePlaceAndRegisters",
                {"break Timer11OnExecute", "continue", "delete", "python start = int(gdb.parse_and_eval('$pc'))",
                 "python names = ['r0','r1','r2','r3','r4','r5','r6','r7','r8','r12','sp','lr','pc','xpsr','primask']",
                 "stepi 40", "python ahead = [int(gdb.parse_and_eval('$' + r)) for r in names]", "reverse-stepi 40",
                 "python print('back: %s' % (int(gdb.parse_and_eval('$pc')) == start))", "stepi 40",
                 "python print('again: %s' % (ahead == [int(gdb.parse_and_eval('$' + r)) for r in names]))",
                 "kill"},
                {"Breakpoint 1", "back: True", "again: True"},
                0},
        GdbCase{"ReverseFinishLeavesTheTickHandlerForItsCaller",
                {"break hmi_TimerTrigger", "continue", "delete", "next", "reverse-finish", "bt 1", "reverse-stepi",
                 "kill"},
                {"Breakpoint 1, hmi_TimerTrigger ()", "SysTickIntHandler () at ", "#0  SysTickIntHandler ()"},
                0},
        // The past begins where the history does: before it, GDB hears so.
        GdbCase{"ReverseStepiBeforeTheBootSaysThatTheHistoryBeginsThere",
                {"reverse-stepi", "kill"},
                {"No more reverse-execution history."},
                0},
        GdbCase{"MonitorCommandsSayWhatTheyDo",
                {"monitor help", "monitor time", "monitor services", "monitor step-irq", "monitor step-irq off",
                 "monitor step-irq sideways", "monitor halt", "monitor screenshot shot.png", "monitor screenshot .",
                 "monitor screenshot no/such/folder/shot.png", "monitor screenshot", "monitor nonsense", "info mem",
                 "kill"},
                {"monitor commands:", "  reset ", "  halt ", "  time ", "  screenshot FILE ", "  services ",
                 "  step-irq [on|off] ", "virtual time 0.000000000 s, 0 instructions, 0 ticks",
                 "service entries (break *ADDRESS stops before one runs):", "  0x0000", "  uart_BinSendCmd\n",
                 "step-irq off: interrupts wait while GDB steps", "step-irq off: interrupts wait",
                 "step-irq: say on or off", "halted at 0x", " in ResetISR", "wrote shot.png (320x240)",
                 "screenshot: .: not a plain file", "screenshot: no/such/folder/shot.png: no folder no/such/folder",
                 "screenshot: give one FILE", "unknown monitor command \"nonsense\" (monitor help lists them)",
                 "Using memory regions provided by the target.", "0x20000000 0x20010000 rw",
                 "0x60000000 0x60800000 flash blocksize 0x1000", "0x60800000 0x60810000 rw",
                 "0xe000e000 0xe000f000 rw"},
                0},
        // GDB keeps the registers it read before a monitor command: it is told to read them again.
        GdbCase{"MonitorResetBootsTheImageAgainHaltedAtResetISR",
                {"monitor reset", "break Timer11OnExecute", "continue", "delete", "finish", "print AI_value",
                 "monitor reset", "maintenance flush register-cache", "print $pc", "monitor time", "print AI_value",
                 "break Timer11OnExecute", "continue", "delete", "finish", "print AI_value", "kill"},
                {"resetting: the panel boots again", "Breakpoint 1", " in TimerMsgProc (", "= {11, 22, 33, 44, 55, 66, 77}", "resetting: the panel boots again",
                 "<ResetISR", "virtual time 0.000000000 s, 0 instructions, 0 ticks", "= {0, 0, 0, 0, 0, 0, 0}",
                 "Breakpoint 2", " in TimerMsgProc (", "= {11, 22, 33, 44, 55, 66, 77}"},
                0},
        GdbCase{"LoadWritesTheImageIntoFlashAndResetStartsIt",
                {"break Timer11OnExecute", "continue", "load", "compare-sections", "monitor reset",
                 "maintenance flush register-cache", "print $pc", "continue", "delete", "finish",
                 "print AI_value", "kill"},
                {"Breakpoint 1", "Loading section .text", "Start address", "Transfer rate",
                 "Section .text, range", "matched", "resetting", "<ResetISR", "Breakpoint 1", " in TimerMsgProc (",
                 "= {11, 22, 33, 44, 55, 66, 77}"},
                0,
                {"MIS-MATCHED", "Error", "error"}}),
    [](const auto& p) { return std::string(p.param.name); });

// panel-sim's --profile of three seconds, with GDB's commands (none: no GDB).
std::string profileWith(const std::vector<std::string>& commands)
{
    // Declared before both processes, so that it is removed after they have ended.
    test::TempFolder folder;
    test::SlaveProcess slave({"--values", "11,22,33,44,55,66,77"});
    std::vector<std::string> options{PANEL_SIM, "--image",   PANEL_APP_ELF, "--com1",   slave.path(),
                                     "--fast",  "--seconds", "3",           "--profile", "profile.txt"};
    // The run without GDB gets neither option, so it starts at once and serves as the reference.
    if (!commands.empty()) options.insert(options.end(), {"--gdb", "0", "--gdb-wait"});
    Child sim(options, folder.path().string());
    if (!commands.empty()) {
        const std::string port = sim.waitForMatch(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)\n"), 1);
        EXPECT_FALSE(port.empty()) << sim.output();
        {
            // The inner block closes the script, and so writes it out, before GDB opens it.
            std::ofstream script(folder.file("commands.gdb"));
            script << "target remote :" << port << "\n";
            for (const std::string& c : commands) script << c << "\n";
        }
        Child gdb({PANEL_GDB, "-batch", "-nx", "-x", folder.file("commands.gdb"), PANEL_APP_ELF},
                  folder.path().string());
        EXPECT_EQ(gdb.finish(), 0) << gdb.output();
        // These scripts end with continue, not kill, so the panel has to run through its three
        // seconds. A panel that ended early would leave a profile that cannot be compared.
        EXPECT_NE(gdb.output().find("exited normally"), std::string::npos) << gdb.output();
    }
    // The profile is read after the simulator has exited, when the file is complete. A missing
    // file gives an empty string.
    EXPECT_EQ(sim.finish(), 0) << sim.output();
    std::ifstream in(folder.file("profile.txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GdbProfile, StopsAndStepsAtAFunctionsEntryLeaveTheProfileAsItIsWithoutGdb)
{
    const std::string plain = profileWith({});
    // Makes sure that there is a real profile to compare: two empty strings would be equal too.
    ASSERT_NE(plain.find("Timer11OnExecute"), std::string::npos) << plain;
    // Stops twice at the timer function's entry and steps from there, then does the same once in
    // the tick handler. The last continue follows a delete, so nothing keeps the panel from
    // reaching its end.
    const std::string debugged =
        profileWith({"break Timer11OnExecute", "continue", "continue", "stepi", "stepi", "next", "delete",
                     "break hmi_TimerTrigger", "continue", "stepi", "delete", "continue"});
    // Compares the text exactly, so a halt or step that added or lost a single count in it would
    // show.
    EXPECT_EQ(debugged, plain);
}

TEST(GdbInterrupt, HaltsARunningPanelAndASecondGdbIsRefused)
{
    // 600 seconds are far more than the 120 that the test waits for GDB, so the panel cannot come
    // to its end by itself before the interrupt arrives.
    PanelUnderGdb panel({"--realtime", "--seconds", "600"});
    ASSERT_FALSE(panel.port().empty()) << panel.sim().output();
    // The first GDB starts this one through its shell command and waits for it, so the panel is
    // still taken when the second asks. The inner quotes keep the target command together as one
    // argument for the shell.
    const std::string second = std::string(PANEL_GDB) + " -batch -nx -ex 'target remote :" + panel.port() + "'";
    // The packet trace is on just around the continue: it shows the moment at which the panel is
    // told to run, and stays out of the later output. After the interrupt GDB goes on with the
    // rest of the script.
    Child gdb(panel.gdb({"set debug remote 1", "continue", "set debug remote 0", "bt", "shell " + second, "kill"}),
              panel.folder().path().string());
    // Once the continue has gone out, GDB passes Ctrl-C on to the panel.
    ASSERT_TRUE(gdb.waitFor("Sending packet: $vCont;c")) << gdb.output();
    // As Ctrl-C at GDB's prompt does.
    kill(gdb.pid(), SIGINT);
    EXPECT_EQ(gdb.finish(), 0) << gdb.output();
    // The interrupt must reach the panel and come back as a stop, rather than end GDB itself.
    EXPECT_NE(gdb.output().find("Program received signal SIGINT, Interrupt."), std::string::npos) << gdb.output();
    EXPECT_NE(gdb.output().find("#0  "), std::string::npos) << gdb.output();
    // This is the second GDB's message; it writes to the pipe inherited from the first, so it
    // appears in the same output.
    EXPECT_NE(gdb.output().find("another GDB is attached to this panel: one at a time"), std::string::npos)
        << gdb.output();
    EXPECT_EQ(panel.sim().finish(), 0) << panel.sim().output();
    // The simulator reports the refusal on its side as well. finish() has read its output to the
    // end by now.
    EXPECT_NE(panel.sim().output().find("refused a GDB connection"), std::string::npos) << panel.sim().output();
}

}  // namespace
