// The fuzz input as a file for code that reads files by path: an anonymous
// memory file (memfd), named through /proc/self/fd, so nothing touches disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"

class FuzzFile {
public:
    FuzzFile(const uint8_t* data, size_t length) : fd_(memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        FUZZ_CHECK(fd_ >= 0);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = write(fd_, data + done, length - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
    }
    ~FuzzFile() { close(fd_); }
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};
