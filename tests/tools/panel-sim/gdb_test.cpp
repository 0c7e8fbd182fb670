// Debian's GDB against panel-sim's stub, in batch mode, on the real image
// with modbus-slave serving fixed values: breakpoints and backtraces with the
// image's symbols, finish out of an interrupt handler, watchpoints, single
// steps, fatal states as signals, an interrupt from GDB, and a second GDB
// refused.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "slave_process.h"
#include "temp_folder.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(120);

// A program run as a child, its standard output and error on one pipe.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& folder)
    {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            if (chdir(folder.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Child()
    {
        if (pid_ > 0) finish(SIGKILL);
        if (fd_ >= 0) close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    // Reads until `text` has appeared; false when the output ended first.
    bool waitFor(const std::string& text)
    {
        return waitUntil([&] { return output_.find(text) != std::string::npos; });
    }
    // Reads until the output matches `pattern`; the first match, or "".
    std::string waitForMatch(const std::regex& pattern, size_t group)
    {
        std::smatch m;
        waitUntil([&] { return std::regex_search(output_, m, pattern); });
        return m.empty() ? "" : m[group].str();
    }

    // Sends `signal` (0: none), reads the rest and returns the exit status
    // (-1 when the child did not exit by itself in time).
    int finish(int signal = 0)
    {
        if (pid_ <= 0) return -1;
        if (signal != 0) kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                while (readSome(0) == Read::Data) {
                }
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Once the output has ended, the exit is near: look again shortly.
            if (readSome(100) == Read::End) poll(nullptr, 0, 10);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

private:
    enum class Read { Data, Quiet, End };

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
        if (poll(&p, 1, timeoutMs) <= 0) return Read::Quiet;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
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
        const std::string script = folder_.file("commands.gdb");
        std::ofstream out(script);
        out << "target remote :" << port_ << "\n";
        for (const std::string& c : commands) out << c << "\n";
        return {PANEL_GDB, "-batch", "-nx", "-x", script, PANEL_APP_ELF};
    }

private:
    std::vector<std::string> arguments(const std::vector<std::string>& options) const
    {
        std::vector<std::string> a{PANEL_SIM, "--image", PANEL_APP_ELF, "--com1", slave_.path(), "--gdb", "0"};
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }

    test::TempFolder folder_;
    test::SlaveProcess slave_;
    Child sim_;
    std::string port_;
};

struct GdbCase {
    const char* name;
    std::vector<std::string> commands;  // after `target remote`, with the panel halted at ResetISR
    std::vector<std::string> shown;     // in GDB's output, in this order
    int simExit;                        // panel-sim's exit status
};

class GdbSession : public testing::TestWithParam<GdbCase> {};

TEST_P(GdbSession, ShowsWhatTheImageDoes)
{
    PanelUnderGdb panel({"--gdb-wait", "--fast"});
    ASSERT_FALSE(panel.port().empty()) << panel.sim().output();
    Child gdb(panel.gdb(GetParam().commands), panel.folder().path().string());
    EXPECT_EQ(gdb.finish(), 0) << gdb.output();
    size_t at = 0;
    for (const std::string& text : GetParam().shown) {
        const size_t found = gdb.output().find(text, at);
        EXPECT_NE(found, std::string::npos) << "'" << text << "' after offset " << at << " in\n" << gdb.output();
        if (found != std::string::npos) at = found + text.size();
    }
    EXPECT_EQ(panel.sim().finish(), GetParam().simExit) << panel.sim().output();
}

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
                1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GdbInterrupt, HaltsARunningPanelAndASecondGdbIsRefused)
{
    PanelUnderGdb panel({"--realtime", "--seconds", "600"});
    ASSERT_FALSE(panel.port().empty()) << panel.sim().output();
    const std::string second = std::string(PANEL_GDB) + " -batch -nx -ex 'target remote :" + panel.port() + "'";
    Child gdb(panel.gdb({"set debug remote 1", "continue", "set debug remote 0", "bt", "shell " + second, "kill"}),
              panel.folder().path().string());
    // Once the continue has gone out, GDB passes Ctrl-C on to the panel.
    ASSERT_TRUE(gdb.waitFor("Sending packet: $vCont;c")) << gdb.output();
    // As Ctrl-C at GDB's prompt does.
    kill(gdb.pid(), SIGINT);
    EXPECT_EQ(gdb.finish(), 0) << gdb.output();
    EXPECT_NE(gdb.output().find("Program received signal SIGINT, Interrupt."), std::string::npos) << gdb.output();
    EXPECT_NE(gdb.output().find("#0  "), std::string::npos) << gdb.output();
    EXPECT_NE(gdb.output().find("another GDB is attached to this panel: one at a time"), std::string::npos)
        << gdb.output();
    EXPECT_EQ(panel.sim().finish(), 0) << panel.sim().output();
    EXPECT_NE(panel.sim().output().find("refused a GDB connection"), std::string::npos) << panel.sim().output();
}

}  // namespace
