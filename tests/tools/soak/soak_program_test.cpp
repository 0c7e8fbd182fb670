// soak on bad command lines: each is refused as bad input (2) with a message
// naming it, before the run starts.

#include <gtest/gtest.h>

#include <string>

#include "program_run.h"
#include "temp_folder.h"

namespace {

TEST(SoakProgram, BadInputIsRefusedWithStatus2NamingIt)
{
    const test::TempFolder temp;
    // Keeps the front of a real image, and so its ELF header, but not the rest.
    const std::string truncated = temp.file("truncated.elf");
    ASSERT_EQ(std::system(("head -c 13000 " + std::string(PANEL_APP_ELF) + " >" + truncated).c_str()), 0);
    // A good image goes with the bad numbers, so that the number is the one thing to refuse.
    const std::string image = std::string(" --image ") + PANEL_APP_ELF;
    struct Case {
        std::string arguments;
        std::string message;
    };
    // 1e308 still fits a double and fails on the range, while 1e999 overflows and is refused as
    // not finite. 0x10 and nan are refused although strtod would take them. The last message stops
    // after the path, leaving the reason open.
    const Case cases[] = {
        {"1e308" + image, "HOURS: must be a number greater than 0 and at most 277777, not 1e308"},
        {"1e6" + image, "HOURS: must be a number greater than 0 and at most 277777, not 1e6"},
        {"1e999" + image, "HOURS: must be a finite decimal number, not '1e999'"},
        {"0x10" + image, "HOURS: must be a finite decimal number, not '0x10'"},
        {"nan" + image, "HOURS: must be a finite decimal number, not 'nan'"},
        {"1 --fault-rate nan" + image, "--fault-rate: must be a finite decimal number, not 'nan'"},
        {"1 --fault-rate 2" + image, "--fault-rate: must be a number in 0..1, not 2"},
        {"1 --image " + std::string(SOAK), "--image: " + std::string(SOAK) + ": not a 32-bit ELF file"},
        {"1 --image " + truncated, "--image: " + truncated + ": "},
    };
    for (const Case& c : cases) {
        const test::ToolRun run = test::runProgram(std::string(SOAK) + " " + c.arguments, temp);
        EXPECT_EQ(run.status, 2) << c.arguments << " gave: " << run.out << run.err;
        // rfind from position 0 matches at the very start or not at all, so nothing may be printed
        // before the message.
        EXPECT_EQ(run.err.rfind("soak: " + c.message, 0), 0u) << c.arguments << " gave: " << run.err;
    }
}

}  // namespace
