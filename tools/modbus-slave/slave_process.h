// modbus-slave run as a child process, for tests: its line's path from the
// first line of its output, its standard error collected when it stops.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test {

class SlaveProcess {
public:
    // Starts modbus-slave with `args`; path() is empty when it printed none.
    explicit SlaveProcess(std::vector<std::string> args);
    ~SlaveProcess();
    SlaveProcess(const SlaveProcess&) = delete;
    SlaveProcess& operator=(const SlaveProcess&) = delete;

    const std::string& path() const { return path_; }

    // Sends `signal` (0: none, wait for it to end by itself), waits for the
    // exit and returns the wait status; log() then holds its standard error.
    int stop(int signal);
    const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int err_ = -1;
    std::string path_;
    std::string log_;
};

}  // namespace test
