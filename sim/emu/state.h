// The panel's state as bytes, for snapshots: a writer and a bounded reader
// of little-endian fields, and the interface of a part that keeps state.
//
//   void Device::saveState(sim::StateWriter& out) const { out.u32(level_); }
//   std::function<void()> Device::loadState(sim::StateReader& in)
//   {
//       const uint32_t level = in.u32();            // throws StateError on short data
//       return [this, level] { level_ = level; };   // run once every part has read its state
//   }
//
// A restore reads every part before it changes any, so that bad data leaves
// the panel as it was: loadState() only reads and checks, and returns the
// function that puts the state in place. That function must not fail. It
// runs while the reader's data is still there, so it may keep spans into it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// State data that cannot be taken: short, inconsistent, or not this panel's.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    explicit StateWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void string(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void bytes(std::span<const uint8_t> b) { raw(b.data(), b.size()); }
    // Room for `length` bytes, filled by the caller.
    uint8_t* reserve(size_t length)
    {
        const size_t at = out_.size();
        out_.resize(at + length);
        return out_.data() + at;
    }
    size_t size() const { return out_.size(); }
    // A length-prefixed block: begin() leaves room for the length, end() fills it in.
    size_t begin()
    {
        const size_t at = out_.size();
        u64(0);
        return at;
    }
    void end(size_t at)
    {
        const uint64_t length = out_.size() - at - 8;
        std::memcpy(out_.data() + at, &length, 8);
    }

private:
    // The host is little-endian (x86-64, AArch64), as the files are.
    void raw(const void* p, size_t n)
    {
        if (n == 0) return;
        const size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, p, n);
    }
    std::vector<uint8_t>& out_;
};

class StateReader {
public:
    // `what` names the data in errors ("touch screen"); `source`, where not
    // 0, names bytes that never change (a snapshot's, Snapshot::serial()).
    StateReader(std::span<const uint8_t> data, std::string what, uint64_t source = 0)
        : data_(data), what_(std::move(what)), source_(source)
    {
    }
    // A part restored from the same source before may know what of it can
    // differ now, and compare or write only that.
    uint64_t source() const { return source_; }

    uint8_t u8() { return *take(1).data(); }
    bool boolean()
    {
        const uint8_t v = u8();
        if (v > 1) fail("a flag holds " + std::to_string(v));
        return v == 1;
    }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    std::string string(size_t maxLength = 4096) { return std::string(text(maxLength)); }
    // The same, in place: valid while the data is.
    std::string_view text(size_t maxLength = 4096)
    {
        const uint32_t n = u32();
        if (n > maxLength) fail("a name of " + std::to_string(n) + " bytes");
        const auto b = take(n);
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    std::span<const uint8_t> bytes(size_t n) { return take(n); }
    // A count of items of at least `itemBytes` bytes each, which the data must be able to hold.
    size_t count(size_t itemBytes)
    {
        const uint32_t n = u32();
        if (itemBytes != 0 && n > left() / itemBytes) fail("a count of " + std::to_string(n) + " beyond the data");
        return n;
    }
    // The reader of a block written between StateWriter::begin() and end().
    StateReader block(const std::string& what)
    {
        const uint64_t n = u64();
        if (n > left()) fail(what + " reaches beyond the data");
        return StateReader(take(static_cast<size_t>(n)), what, source_);
    }
    size_t left() const { return data_.size() - at_; }
    // Every byte read: trailing bytes mean a layout that this panel does not know.
    void finish() const
    {
        if (left() != 0) fail(std::to_string(left()) + " bytes left over");
    }
    [[noreturn]] void fail(const std::string& why) const { throw StateError(what_ + ": " + why); }
    const std::string& what() const { return what_; }

private:
    template <typename T>
    T get()
    {
        T v;
        std::memcpy(&v, take(sizeof v).data(), sizeof v);
        return v;
    }
    std::span<const uint8_t> take(size_t n)
    {
        if (n > left()) fail("cut short");
        const auto b = data_.subspan(at_, n);
        at_ += n;
        return b;
    }
    std::span<const uint8_t> data_;
    size_t at_ = 0;
    std::string what_;
    uint64_t source_ = 0;
};

// A part of the panel outside the machine's core (a device model) that
// keeps state across a snapshot; see Machine::addStatePart.
class StatePart {
public:
    virtual ~StatePart() = default;
    virtual void saveState(StateWriter& out) const = 0;
    // See above: reads and checks, changes nothing; the result puts it in place.
    virtual std::function<void()> loadState(StateReader& in) = 0;
    // The function of an event that this part scheduled with `kind` and
    // `arg` (Machine::EventTag); empty when the part knows no such event.
    virtual std::function<void()> eventFor(uint32_t kind, uint64_t arg)
    {
        (void)kind;
        (void)arg;
        return {};
    }
};

// CRC-32 (IEEE 802.3, as zlib's), for the checksums of state files.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
// A 64-bit hash that tells images apart (not cryptographic).
uint64_t hash64(std::span<const uint8_t> bytes, uint64_t hash = 0x243F6A8885A308D3ull);

}  // namespace sim
