// The resident firmware's framebuffer display: the work behind the entries of
// its DisplayDriver records, on a plain RGB565 pixel array.
//
// Native colours are RGB565 in the low 16 bits of a word, made by
// translateColour() from 24-bit application colours 0xRRGGBB. Every entry
// clips to the framebuffer, and a reversed range or a count below 1 draws
// nothing, so no argument can write outside the pixels.
//
// drawPixelRow() reads its pixel data and palette from target memory:
// pixels are packed most significant bits first; the first pixel is pixel
// x0 % (8 / bpp) of the first data byte below 8 bits per pixel (x0 is ignored
// at 8 and 16); the palette is two native 32-bit words (background, then
// foreground) at 1 bpp, 3-byte little-endian application colours at 2, 4 and
// 8 bpp, and unused at 16 bpp, where each pixel is a little-endian RGB565
// value. Other depths draw nothing.
//
// Change tracking: every drawing call that changes at least one pixel
// advances changeCount() by one and records the bounding rectangle of what
// it drew. A reader keeps the count it last saw and asks dirtySince(count)
// for the rectangle that covers every change after it, or
// dirtyAreasSince(count) for a few rectangles that do; any number of readers
// can do so independently. The record is bounded: once it is full, the two
// neighbouring records whose union grows least over them become one, so a
// reader behind gets larger rectangles, never smaller ones, and a burst of
// small changes in one place stays small however long it is. takeDirty() is
// the same for one default reader that does not keep its own count.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "state.h"

namespace sim {

// Reads `length` bytes of target memory at `address`; false when unmapped.
using MemoryReader = std::function<bool(uint32_t address, void* out, size_t length)>;

// Pixels x0..x1, y0..y1 inclusive; empty when x1 < x0.
struct Rectangle {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;

    bool empty() const { return x1 < x0 || y1 < y0; }
    int width() const { return empty() ? 0 : x1 - x0 + 1; }
    int height() const { return empty() ? 0 : y1 - y0 + 1; }
    // The smallest rectangle that holds both (inline: every drawing call's record merges with it).
    Rectangle united(const Rectangle& other) const
    {
        if (empty()) return other;
        if (other.empty()) return *this;
        return {std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1), std::max(y1, other.y1)};
    }
    bool operator==(const Rectangle&) const = default;
};

class Framebuffer {
public:
    Framebuffer(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    uint16_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
    const std::vector<uint16_t>& pixels() const { return pixels_; }
    void fill(uint16_t colour);

    static uint32_t translateColour(uint32_t rgb);
    // 0xRRGGBB of a native colour, with the low bits of each channel filled.
    static uint32_t toRgb(uint16_t native);
    // The pixels as 8-bit RGB triples, row by row.
    std::vector<uint8_t> rgb() const;

    void drawPixel(int32_t x, int32_t y, uint32_t colour);
    void drawLineH(int32_t x1, int32_t x2, int32_t y, uint32_t colour);
    void drawLineV(int32_t x, int32_t y1, int32_t y2, uint32_t colour);
    void fillRect(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour);
    // Returns false, having drawn nothing, when the data or the palette lies
    // outside readable memory; *badAddress then names the address.
    bool drawPixelRow(int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp, uint32_t data,
                      uint32_t palette, const MemoryReader& memory, uint32_t* badAddress = nullptr);

    // Drawing calls that changed a pixel, since the framebuffer was made.
    uint64_t changeCount() const { return changes_; }
    // What changed after the reader saw `count` (empty when nothing did).
    Rectangle dirtySince(uint64_t count) const;
    // The same as up to kChangeRecord rectangles, oldest first, that
    // together cover it (they may overlap).
    std::vector<Rectangle> dirtyAreasSince(uint64_t count) const;
    // What changed since the last takeDirty(), for the default reader.
    Rectangle takeDirty();

    // Snapshots: the pixels (none for a framebuffer never drawn on). A
    // restore that changes a pixel counts as one change of the whole
    // framebuffer: the count goes on from where it stood, so that every
    // reader's dirtySince() stays right across it.
    // A restore from the same snapshot as the last one (StateReader::source)
    // compares and writes only what was drawn since.
    void saveState(StateWriter& out) const;
    std::function<void()> loadState(StateReader& in);

    static constexpr size_t kChangeRecord = 64;

private:
    // A slot of the record; kNone links past the oldest and the newest.
    using Slot = uint8_t;
    static constexpr Slot kNone = UINT8_MAX;
    // merge() reads the slots in words of 8.
    static_assert(kChangeRecord < kNone && kChangeRecord % 8 == 0);
    // An entry of growth_ that is no pair that may merge.
    static constexpr int32_t kNoPair = INT32_MAX;
    static constexpr int16_t kShortNoPair = INT16_MAX;

    void changed(const Rectangle& area);
    // What merging the record in `older` into the one in `newer` adds to the newer one's pixels.
    int32_t growth(Slot older, Slot newer) const;
    // Makes the pair whose union grows least one record (the oldest such pair on a tie) and
    // returns the slot it frees.
    Slot merge();
    // Sets growth_[slot] and shortGrowth_[slot].
    void setGrowth(Slot slot, int32_t growth);

    // The saved pixels (none: all 0) put back in `area`; true if one differed.
    bool putBack(const Rectangle& area, std::span<const uint8_t> saved);

    int width_;
    int height_;
    std::vector<uint16_t> pixels_;
    // The source of the last restore, and the change count just after it.
    uint64_t restoredFrom_ = 0;
    uint64_t restoredAt_ = 0;
    uint64_t changes_ = 0;
    uint64_t taken_ = 0;
    // The record, in slots linked both ways in the order of the changes, so
    // that a merge unlinks one slot instead of moving the records after it,
    // and the next change takes that slot. count_[s] is the last change
    // that area_[s] covers: the counts grow from the oldest to the newest,
    // and tell the older of two slots. growth_[s] is growth(s, newer_[s])
    // for each record that may merge into its newer neighbour (all but the
    // newest), kept as records come and merge, so that a drawing call costs
    // no walk over the pairs' unions; kNoPair for the newest and free slots.
    std::array<int32_t, kChangeRecord> growth_{};
    // growth_ saturated to 16 bits (kShortNoPair for no pair), an array of
    // its own, whose least a drawing call finds in a few vector steps;
    // growth_ decides between the few that have it.
    std::array<int16_t, kChangeRecord> shortGrowth_{};
    std::array<uint64_t, kChangeRecord> count_{};
    std::array<Rectangle, kChangeRecord> area_{};
    std::array<Slot, kChangeRecord> older_{};
    std::array<Slot, kChangeRecord> newer_{};
    Slot newest_ = kNone;
    // The slots in use: until the record is full, the first `records_`.
    size_t records_ = 0;
};

}  // namespace sim
