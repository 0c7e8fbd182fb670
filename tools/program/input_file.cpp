#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace program {

int openInputFile(const std::string& path, uint64_t most, std::string* why)
{
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not
    // wait; the file is checked by its descriptor, so that what is read is
    // what was checked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
        close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > most) {
        *why = std::to_string(st.st_size) + " bytes, more than the " + byteCount(most) + " it may hold";
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string checkInputFile(const std::string& path, uint64_t most)
{
    std::string why;
    const int fd = openInputFile(path, most, &why);
    if (fd >= 0) close(fd);
    return why;
}

bool readInputFile(const std::string& path, uint64_t most, std::string* text, std::string* why)
{
    why->clear();
    const int fd = openInputFile(path, most, why);
    if (fd < 0) return false;
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) *why = std::string("cannot read: ") + std::strerror(errno);
        // A file that grew since it was checked is read only up to the limit.
        if (got <= 0 || text->size() + static_cast<size_t>(got) > most) break;
        text->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return why->empty();
}

std::string byteCount(uint64_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace program
