/*
 * Forks modbus-slave with its output and error on two pipes, then blocks until the first output
 * line, the path, arrives or the output ends. stop() reaps the child before it drains the error
 * pipe, and the destructor calls it for a child not yet reaped.
 */
#include "slave_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace test {

SlaveProcess::SlaveProcess(std::vector<std::string> args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(MODBUS_SLAVE)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(MODBUS_SLAVE, argv.data());
        // Reached only if execv() failed; _exit() skips the exit handlers and buffers copied from
        // the parent.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see the end.
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = err[0];
    char line[256] = {};
    if (std::fgets(line, sizeof line, out_) && std::strlen(line) > 1) path_.assign(line, std::strlen(line) - 1);
}

SlaveProcess::~SlaveProcess()
{
    if (pid_ > 0) stop(SIGTERM);
    if (out_) std::fclose(out_);
    if (err_ >= 0) close(err_);
}

int SlaveProcess::stop(int signal)
{
    if (pid_ <= 0) return -1;
    if (signal != 0) kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling or waiting again.
    pid_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) log_.append(buffer, static_cast<size_t>(n));
    return status;
}

}  // namespace test
