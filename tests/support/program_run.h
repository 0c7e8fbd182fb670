// A host program run through the shell by a test: its exit status, and its
// output and errors caught in files of the test's temp folder.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.h"

namespace test {

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ToolRun {
    int status;  // the exit status, -1 when the program did not exit
    std::string out, err;
};

// Runs `commandLine` (program and arguments, quoted for the shell).
inline ToolRun runProgram(const std::string& commandLine, const TempFolder& folder)
{
    const std::string out = folder.file("program.out"), err = folder.file("program.err");
    const int rc = std::system((commandLine + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out), readFile(err)};
}

}  // namespace test
