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
    // created erased; an existing one must be a regular file of the flash's
    // size, or empty (then filled). Throws std::runtime_error naming the
    // file when it cannot be used. With `later`, the file is only checked
    // and read: it is created or written from keepInFile() on, so that a
    // run refused after the check leaves it as it was.
    explicit UserFlash(const std::string& path = "", bool later = false);
    ~UserFlash();
    UserFlash(const UserFlash&) = delete;
    UserFlash& operator=(const UserFlash&) = delete;

    // Each returns 1 on success, 0 when the range lies outside the flash.
    uint32_t erase(uint32_t offset, uint32_t length);
    uint32_t read(uint32_t offset, uint8_t* out, uint32_t length) const;
    uint32_t write(uint32_t offset, const uint8_t* in, uint32_t length);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Opens (or creates) the file checked by the constructor and writes the
    // flash into it when it was empty, new or changed since; from then on
    // every change is written through. Throws std::runtime_error as the
    // constructor does.
    void keepInFile();
    // Snapshots: the bytes. A restore writes them through to the file,
    // and its result throws std::runtime_error when that write fails (the
    // bytes in memory are restored all the same). A restore from the same
    // snapshot as the last one (StateReader::source), with no erase or
    // write since, has nothing to compare.
    void saveState(StateWriter& out) const;
    std::function<void()> loadState(StateReader& in);

private:
    bool inRange(uint32_t offset, uint32_t length) const;
    void store(uint32_t offset, uint32_t length);

    std::string path_;
    int fd_ = -1;
    bool fill_ = false;  // the file is missing or empty, or the flash changed before it was opened
    std::vector<uint8_t> bytes_;
    uint64_t changes_ = 0;  // erases and writes
    // The source of the last restore, and the changes then.
    uint64_t restoredFrom_ = 0;
    uint64_t restoredAt_ = 0;
};

}  // namespace sim
