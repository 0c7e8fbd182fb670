#include "user_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

UserFlash::UserFlash(const std::string& path) : path_(path), bytes_(kSize, 0xFF)
{
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("user flash file " + path + ": " + std::strerror(errno));
    struct stat st {};
    fstat(fd_, &st);
    if (st.st_size == 0) {
        store(0, kSize);
        return;
    }
    if (st.st_size != static_cast<off_t>(kSize) ||
        pread(fd_, bytes_.data(), kSize, 0) != static_cast<ssize_t>(kSize)) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("user flash file " + path + ": must hold exactly " + std::to_string(kSize) +
                                 " bytes");
    }
}

UserFlash::~UserFlash()
{
    if (fd_ >= 0) close(fd_);
}

bool UserFlash::inRange(uint32_t offset, uint32_t length) const
{
    return offset <= kSize && length <= kSize - offset;
}

void UserFlash::store(uint32_t offset, uint32_t length)
{
    if (fd_ < 0 || length == 0) return;
    if (pwrite(fd_, bytes_.data() + offset, length, offset) != static_cast<ssize_t>(length))
        throw std::runtime_error("user flash file " + path_ + ": " + std::strerror(errno));
}

uint32_t UserFlash::erase(uint32_t offset, uint32_t length)
{
    if (!inRange(offset, length)) return 0;
    std::fill_n(bytes_.begin() + offset, length, 0xFF);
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
    store(offset, length);
    return 1;
}

void UserFlash::saveState(StateWriter& out) const { out.bytes(bytes_); }

std::function<void()> UserFlash::loadState(StateReader& in)
{
    const std::span<const uint8_t> saved = in.bytes(kSize);
    return [this, saved] {
        if (std::equal(saved.begin(), saved.end(), bytes_.begin())) return;
        std::copy(saved.begin(), saved.end(), bytes_.begin());
        store(0, kSize);
    };
}

}  // namespace sim
