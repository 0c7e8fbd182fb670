// The resident firmware's user flash: a block of bytes, erased to 0xFF,
// optionally kept in a file so that it survives runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state.h"

namespace sim {

class UserFlash {
public:
    static constexpr uint32_t kSize = 64 * 1024;

    // Without a path the flash lives in memory only. A missing file is
    // created erased; an existing one must have the flash's size. Throws
    // std::runtime_error naming the file when it cannot be used.
    explicit UserFlash(const std::string& path = "");
    ~UserFlash();
    UserFlash(const UserFlash&) = delete;
    UserFlash& operator=(const UserFlash&) = delete;

    // Each returns 1 on success, 0 when the range lies outside the flash.
    uint32_t erase(uint32_t offset, uint32_t length);
    uint32_t read(uint32_t offset, uint8_t* out, uint32_t length) const;
    uint32_t write(uint32_t offset, const uint8_t* in, uint32_t length);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Snapshots: the bytes. A restore writes them through to the file,
    // and its result throws std::runtime_error when that write fails (the
    // bytes in memory are restored all the same).
    void saveState(StateWriter& out) const;
    std::function<void()> loadState(StateReader& in);

private:
    bool inRange(uint32_t offset, uint32_t length) const;
    void store(uint32_t offset, uint32_t length);

    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> bytes_;
};

}  // namespace sim
