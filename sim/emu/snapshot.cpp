// Snapshots of the panel and their state files.
#include "snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "panel.h"

namespace sim {

namespace {

// Eight bytes without a terminating NUL, so they are copied and compared by size and not as a C
// string.
constexpr char kMagic[8] = {'P', 'A', 'N', 'E', 'L', 'S', 'T', 'A'};
constexpr size_t kHeaderSize = 64;
// Beyond any panel's state (a few hundred KiB), short of what a damaged
// size field could make a reader allocate.
constexpr uint64_t kMaxStateSize = uint64_t(1) << 30;

// Pads to 16 hex digits, so that two hashes in one message line up digit for digit: 255 gives
// 00000000000000ff. The buffer holds those digits and the NUL.
std::string hex64(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Copies the bytes out instead of casting the pointer, which would break the aliasing rules. There
// is no bounds check: the caller keeps at + sizeof(T) within the header. The value is taken in
// host byte order, which matches the file on a little-endian host.
template <typename T>
T field(const uint8_t* header, size_t at)
{
    T v;
    std::memcpy(&v, header + at, sizeof v);
    return v;
}

template <typename T>
void setField(uint8_t* header, size_t at, T v)
{
    std::memcpy(header + at, &v, sizeof v);
}

// Closes the descriptor on every way out, exceptions included. A negative fd means there is
// nothing to close, which is also how save() takes the closing over.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// write() may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is simply repeated. On false, part of the data may already be in the
// file.
bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The header is built in memory first, then header and state go to a temporary file that is
// renamed over `path` only once all of it has been written, synced and closed.
void Snapshot::save(const std::string& path) const
{
    const auto fail = [&](const std::string& why) { throw Error(path + ": cannot write the state: " + why); };
    if (empty()) fail("the snapshot is empty");
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    setField<uint32_t>(header, 8, kFormatVersion);
    setField<uint32_t>(header, 12, kHeaderSize);
    setField<uint64_t>(header, 16, imageHash_);
    setField<uint64_t>(header, 24, timeNs_);
    setField<uint64_t>(header, 32, instructions_);
    setField<uint64_t>(header, 40, state_.size());
    setField<uint32_t>(header, 48, crc32(state_));
    // Must be the last field set: it covers bytes 0 to 51, the state's own checksum at 48 among
    // them.
    setField<uint32_t>(header, 52, crc32(std::span(header, 52)));

    // Beside the file, so that the rename stays on one file system.
    std::string aside = path + ".XXXXXX";
    // mkstemp() replaces the X's in place, so `aside` holds the real name for the rename and the
    // unlink below. It creates the file readable by its owner alone, hence the fchmod to 0644.
    Fd out{mkstemp(aside.data())};
    if (out.fd < 0) fail(std::strerror(errno));
    bool ok = writeAll(out.fd, header, sizeof header) && writeAll(out.fd, state_.data(), state_.size()) &&
              fchmod(out.fd, 0644) == 0 && fsync(out.fd) == 0;
    // Kept at once after each step, since the close, rename or unlink that follows may overwrite
    // errno before the message is made.
    int why = errno;
    if (ok) {
        // Closed by hand because close() can still report a write error, which the destructor
        // would drop. Setting fd to -1 then keeps the destructor from closing the same number
        // twice.
        ok = ::close(out.fd) == 0;
        out.fd = -1;
        why = errno;
    }
    if (ok) {
        ok = std::rename(aside.c_str(), path.c_str()) == 0;
        why = errno;
    }
    if (!ok) {
        ::unlink(aside.c_str());
        fail(std::strerror(why));
    }
}

// Checks run from the outside in: file type, magic, version, header checksum, sizes, then the
// state's checksum. Each relies on the ones before it, so the order matters. Whether the state
// fits a panel's image is left to Panel::restore().
Snapshot Snapshot::load(const std::string& path)
{
    const auto fail = [&](const std::string& why) -> Snapshot { throw Error(path + ": " + why); };
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint8_t header[kHeaderSize] = {};
    const ssize_t got = pread(in.fd, header, sizeof header, 0);
    if (got < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    const auto have = static_cast<size_t>(got);
    if (have < sizeof kMagic || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return fail("not a panel state file");
    // Sixteen bytes reach past the version at 8, so a newer format is named as such before this
    // format's header length and checksum are applied to it.
    if (have < 16) return fail("cut short in its header (" + std::to_string(have) + " bytes)");
    const auto version = field<uint32_t>(header, 8);
    if (version > kFormatVersion)
        return fail("written in state format " + std::to_string(version) + ", newer than this program's (" +
                    std::to_string(kFormatVersion) + ")");
    if (version == 0) return fail("state format 0 is no format");
    if (have < kHeaderSize) return fail("cut short in its header (" + std::to_string(have) + " bytes)");
    if (field<uint32_t>(header, 52) != crc32(std::span(header, 52)) || field<uint32_t>(header, 12) != kHeaderSize)
        return fail("damaged: its header does not match its checksum");
    const auto size = field<uint64_t>(header, 40);
    // Bounded before the allocation and before the sums below, which therefore cannot overflow.
    // Zero is refused because empty() would take the result for no snapshot at all.
    if (size == 0 || size > kMaxStateSize) return fail("damaged: a state of " + std::to_string(size) + " bytes");
    // With a state size of 200, a file of 100 bytes is reported as 100 bytes of 264.
    if (fileSize < kHeaderSize + size)
        return fail("cut short: " + std::to_string(fileSize) + " bytes of " + std::to_string(kHeaderSize + size));
    if (fileSize > kHeaderSize + size)
        return fail(std::to_string(fileSize - kHeaderSize - size) + " bytes after the end of the state");

    Snapshot s;
    s.state_.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < s.state_.size()) {
        const ssize_t n = pread(in.fd, s.state_.data() + done, s.state_.size() - done,
                                static_cast<off_t>(kHeaderSize + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means that the file has shrunk since fstat() gave its size.
        if (n <= 0) return fail(n < 0 ? std::string("cannot read: ") + std::strerror(errno) : "cut short");
        done += static_cast<size_t>(n);
    }
    if (crc32(s.state_) != field<uint32_t>(header, 48)) return fail("damaged: the state does not match its checksum");
    s.imageHash_ = field<uint64_t>(header, 16);
    s.timeNs_ = field<uint64_t>(header, 24);
    s.instructions_ = field<uint64_t>(header, 32);
    s.serial_ = newSerial();
    return s;
}

uint64_t Snapshot::newSerial()
{
    // Counts up before returning, so the first serial is 1 and 0 stays free for "no source". Being
    // atomic, it gives different threads different numbers.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

Snapshot Panel::snapshot() const
{
    if (const std::string why = machine_.whyNotAtRest(); !why.empty())
        throw Error("no snapshot now: the panel is not at rest: " + why);
    Snapshot s;
    s.imageHash_ = imageHash_;
    s.timeNs_ = machine_.now();
    s.instructions_ = machine_.instructions();
    // Only spares regrowth while the writer appends; a larger state still fits.
    s.state_.reserve(512 * 1024);
    StateWriter out(s.state_);
    try {
        machine_.saveState(out);
    } catch (const StateError& e) {
        throw Error(std::string("no snapshot now: ") + e.what());
    }
    s.serial_ = Snapshot::newSerial();
    return s;
}

// Works in two steps: loadState() reads and checks everything and returns a function, and only
// that function changes the panel. An exception before commit() therefore leaves the panel as it
// was.
void Panel::restore(const Snapshot& s)
{
    if (s.empty()) throw Error("cannot restore an empty snapshot");
    if (s.imageHash_ != imageHash_)
        throw Error("the state belongs to another image (hash " + hex64(s.imageHash_) + "), not to " +
                    options_.image + " (hash " + hex64(imageHash_) + ")");
    if (const std::string why = machine_.whyBusy(); !why.empty())
        throw Error("cannot restore now: " + why);
    std::function<void()> commit;
    try {
        StateReader in(s.state_, "the state", s.serial_);
        commit = machine_.loadState(in);
        // Bytes left over are refused here, while nothing has been changed yet.
        in.finish();
    } catch (const StateError& e) {
        throw Error(std::string("cannot restore: ") + e.what());
    }
    // Runs while `s` is still alive, as the parts' functions may hold spans into its bytes.
    commit();
}

// Writes ten bytes of plain fields, then one length-prefixed block per part. loadState() must read
// the same fields and blocks in the same order, so a change to either needs the other changed too,
// and kFormatVersion considered.
void Panel::State::saveState(StateWriter& out) const
{
    out.boolean(panel.booted_);
    out.boolean(panel.ticking_);
    out.u64(panel.drainedAt_);
    for (const auto& save : {std::function<void()>([&] { panel.resident_->saveState(out); }),
                             std::function<void()>([&] { panel.serial_->saveState(out); }),
                             std::function<void()>([&] { panel.flash_->saveState(out); })}) {
        // Returns the offset of an 8-byte gap that end() fills: a block begun at 100 with 50 bytes
        // of content ends at 158, and 158 - 100 - 8 = 50 is stored.
        const size_t block = out.begin();
        save();
        out.end(block);
    }
}

std::function<void()> Panel::State::loadState(StateReader& in)
{
    const bool booted = in.boolean();
    const bool ticking = in.boolean();
    const uint64_t drainedAt = in.u64();
    // Each part gets a reader limited to its own block, so it cannot run into the next one, and
    // finish() reports unread bytes under that part's name.
    StateReader resident = in.block("resident firmware");
    auto loadResident = panel.resident_->loadState(resident);
    resident.finish();
    StateReader serial = in.block("serial ports");
    auto loadSerial = panel.serial_->loadState(serial);
    serial.finish();
    StateReader flash = in.block("user flash");
    auto loadFlash = panel.flash_->loadState(flash);
    flash.finish();
    // Copies the values and the parts' functions, since the locals are gone by the time this runs.
    return [=, this] {
        panel.booted_ = booted;
        panel.ticking_ = ticking;
        panel.drainedAt_ = drainedAt;
        loadResident();
        loadSerial();
        // The function must not fail, as the other parts have already been changed by now; an
        // error from the flash becomes a message instead.
        try {
            loadFlash();
        } catch (const std::runtime_error& e) {
            // The flash in memory is restored; its file could not follow.
            const std::string line = std::string("restore: ") + e.what() + ": the file does not hold the restored user flash";
            if (panel.options_.log) panel.options_.log(line);
            else std::cerr << line << "\n";
        }
    };
}

}  // namespace sim
