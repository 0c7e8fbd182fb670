// A fatal state of the real image names, from the image's debug
// information, the function and source line of the instruction that failed
// and of the calls that led there.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "panel.h"
#include "source_lines.h"

namespace {

// "FILE:N" of the first line of the firmware's `file` that holds `text`.
std::string lineOf(const std::string& file, const std::string& text)
{
    std::ifstream in(std::string(PANEL_TEST_SOURCE_DIR) + "/../../../" + file);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return file + ":" + std::to_string(n);
    ADD_FAILURE() << text << " not in " << file;
    return "";
}

TEST(FaultReport, ACallThroughANullSlotNamesTheCallItsSourceLineAndTheCallersUpTheStack)
{
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.log = [](const std::string&) {};
    sim::Panel panel(options);
    panel.machine().setSourceLines(coverage::sourceLines(panel.image()));
    panel.boot();
    panel.write32("uart_BinSendCmd", 0);  // a null slot, called by the first timer period
    try {
        panel.runFor(2 * sim::kNsPerSecond);
        FAIL() << "the run went on";
    } catch (const sim::Fatal& f) {
        const std::string report = f.what();
        EXPECT_EQ(f.kind, sim::Fatal::Kind::NullCall) << report;
        EXPECT_EQ(f.function, "mrm_ReadAIO") << report;
        const std::string call = lineOf("fieldbus/mbrtum.cpp", "uart_BinSendCmd(handle");
        const std::string at = "  at " + sim::hex(f.pc) + ": blx r";
        EXPECT_NE(report.find(at), std::string::npos) << report;
        EXPECT_NE(report.find(" in mrm_ReadAIO, "), std::string::npos) << report;
        EXPECT_NE(report.find(call + "\n"), std::string::npos) << report;
        // The callers in order, each at its call; none that has returned in between.
        const std::string caller = lineOf("frames/_frame1.cpp", "mrm_ReadAIO(h,");
        const size_t calls = report.find("calls: mrm_ReadAIO (");
        ASSERT_NE(calls, std::string::npos) << report;
        const size_t first = report.find('\n', calls) + 1;
        EXPECT_NE(report.substr(calls, first - calls).find(call + ")\n"), std::string::npos) << report;
        const std::string line = report.substr(first, report.find('\n', first) - first);
        EXPECT_NE(line.find(" in Timer11OnExecute ("), std::string::npos) << report;
        EXPECT_NE(line.find(caller + ")"), std::string::npos) << report;
        EXPECT_NE(report.find(" in TimerMsgProc (", first), std::string::npos) << report;
        EXPECT_EQ(panel.machine().pc(), f.pc) << "the machine stands at the call";
    }
}

}  // namespace
