/*
 * Keeps a block of flash bytes in memory and, when a path is given, mirrors it in a file. The
 * constructor reads the file through a descriptor it closes again; keepInFile() opens it for
 * writing and holds that descriptor until destruction. erase() and write() change the memory first
 * and then hand the same range to store(), which writes it to the file, or sets fill_ while none
 * is open so that keepInFile() writes the whole block.
 */
#include "user_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace sim {

UserFlash::UserFlash(const std::string& path, bool later) : path_(path), bytes_(kSize, 0xFF)
{
    if (path.empty()) return;
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("user flash file " + path + ": " + why);
    };
    // Checked without blocking or writing: a FIFO or a device is no flash.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file is accepted here. Its folder must exist, since O_CREAT later makes
        // the file but no folder.
        if (errno != ENOENT) throw fail(std::strerror(errno));
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder)) throw fail("no folder " + folder.string());
        fill_ = true;
    } else {
        struct stat st {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        // The size is tested before the read, so an empty file leaves the flash at 0xFF.
        const bool whole = st.st_size == static_cast<off_t>(kSize) &&
                           pread(fd, bytes_.data(), kSize, 0) == static_cast<ssize_t>(kSize);
        const bool read = regular && (st.st_size == 0 || whole);
        close(fd);
        if (!regular) throw fail("not a regular file");
        if (!read) throw fail("must hold exactly " + std::to_string(kSize) + " bytes");
        fill_ = st.st_size == 0;
    }
    if (!later) keepInFile();
}

void UserFlash::keepInFile()
{
    if (path_.empty() || fd_ >= 0) return;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("user flash file " + path_ + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        // Back to -1, so that neither store() nor the destructor uses the closed descriptor.
        fd_ = -1;
        throw std::runtime_error("user flash file " + path_ + ": not a regular file");
    }
    // A file just created has size 0 and gets the whole block too.
    if (fill_ || st.st_size != static_cast<off_t>(kSize)) store(0, kSize);
    fill_ = false;
}

UserFlash::~UserFlash()
{
    if (fd_ >= 0) close(fd_);
}

bool UserFlash::inRange(uint32_t offset, uint32_t length) const
{
    // Subtracting avoids wraparound: offset 0x8000 with length 0xFFFFFFFF would add up to 0x7FFF,
    // but the length exceeds the 0x8000 left.
    return offset <= kSize && length <= kSize - offset;
}

void UserFlash::store(uint32_t offset, uint32_t length)
{
    if (length == 0) return;
    if (fd_ < 0) {
        fill_ = true;  // written whole once the file is opened
        return;
    }
    if (pwrite(fd_, bytes_.data() + offset, length, offset) != static_cast<ssize_t>(length))
        throw std::runtime_error("user flash file " + path_ + ": " + std::strerror(errno));
}

uint32_t UserFlash::erase(uint32_t offset, uint32_t length)
{
    if (!inRange(offset, length)) return 0;
    std::fill_n(bytes_.begin() + offset, length, 0xFF);
    // Counted before store(), which may throw when the bytes have already changed.
    ++changes_;
    store(offset, length);
    return 1;
}

uint32_t UserFlash::read(uint32_t offset, uint8_t* out, uint32_t length) const
{
    if (!inRange(offset, length)) return 0;
    std::copy_n(bytes_.begin() + offset, length, out);
    return 1;
}

uint32_t UserFlash::write(uint32_t offset, const uint8_t* in, uint32_t length)
{
    if (!inRange(offset, length)) return 0;
    std::copy_n(in, length, bytes_.begin() + offset);
    ++changes_;
    store(offset, length);
    return 1;
}

void UserFlash::saveState(StateWriter& out) const { out.bytes(bytes_); }

std::function<void()> UserFlash::loadState(StateReader& in)
{
    const std::span<const uint8_t> saved = in.bytes(kSize);
    const uint64_t source = in.source();
    // The span only views the saved bytes, so they must outlive this function. A source of 0 never
    // takes the shortcut.
    return [this, saved, source] {
        if (source != 0 && source == restoredFrom_ && changes_ == restoredAt_) return;
        restoredFrom_ = source;
        restoredAt_ = changes_;
        if (std::equal(saved.begin(), saved.end(), bytes_.begin())) return;
        std::copy(saved.begin(), saved.end(), bytes_.begin());
        store(0, kSize);
    };
}

}  // namespace sim
