#include "framebuffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <optional>

namespace sim {

Framebuffer::Framebuffer(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), 0)
{
    growth_.fill(kNoPair);
    shortGrowth_.fill(kShortNoPair);
}

void Framebuffer::fill(uint16_t colour) { fillRect(0, 0, width_ - 1, height_ - 1, colour); }

inline int32_t Framebuffer::growth(Slot older, Slot newer) const
{
    // Inline and without the checks of Rectangle for empty ones, at 2-3 a
    // drawing call: a change's area covers a pixel at least, and so does a
    // union of two.
    const Rectangle& a = area_[older];
    const Rectangle& b = area_[newer];
    const int64_t united = (int64_t(std::max(a.x1, b.x1)) - std::min(a.x0, b.x0) + 1) *
                           (int64_t(std::max(a.y1, b.y1)) - std::min(a.y0, b.y0) + 1);
    const int64_t g = united - (int64_t(b.x1) - b.x0 + 1) * (int64_t(b.y1) - b.y0 + 1);
    return static_cast<int32_t>(std::min<int64_t>(g, kNoPair - 1));
}

void Framebuffer::changed(const Rectangle& area)
{
    ++changes_;
    // The newest until now and the one before it may merge now.
    if (newest_ != kNone && older_[newest_] != kNone) setGrowth(older_[newest_], growth(older_[newest_], newest_));
    // The record fills its slots in order; once it is full, each change
    // takes the slot of a merge, made before it goes in: the pair of the
    // newest until now and this change would be no candidate anyway.
    Slot slot = static_cast<Slot>(records_);
    if (records_ == kChangeRecord)
        slot = merge();
    else
        ++records_;
    count_[slot] = changes_;
    area_[slot] = area;
    older_[slot] = newest_;
    newer_[slot] = kNone;
    if (newest_ != kNone) newer_[newest_] = slot;
    newest_ = slot;
}

void Framebuffer::setGrowth(Slot slot, int32_t growth)
{
    growth_[slot] = growth;
    shortGrowth_[slot] = growth == kNoPair ? kShortNoPair : static_cast<int16_t>(std::min(growth, kShortNoPair - 1));
}

Framebuffer::Slot Framebuffer::merge()
{
    // Two neighbours become one, covering the changes of both: those whose
    // union adds the fewest pixels to the newer one's, which a reader that
    // saw the older change now gets. Merging the oldest always
    // would soon make the oldest record the whole screen (the first paint),
    // and every reader that missed a burst of changes would get it.
    // The newest stays as it is: a reader that is up to date but for it gets it exactly.
    //
    // The least of the short growths: 64 entries of 16 bits, a fixed count
    // and no branch on the data, are a few vector steps. Below the bound it
    // is the least growth; at the bound, every pair that may merge is one
    // that saturates, and their growths decide.
    int16_t least = kShortNoPair;
    for (const int16_t g : shortGrowth_) least = std::min(least, g);
    // The slots that have it, a byte each, read eight at a time: there are
    // few, and this finds them without a branch for each slot.
    std::array<uint8_t, kChangeRecord> has;
    for (size_t s = 0; s < kChangeRecord; ++s) has[s] = shortGrowth_[s] == least;
    // Of those, the least growth (below the bound, all have it), then the
    // oldest: the slots are in no order, but the counts are.
    Slot best = kNone;
    for (size_t at = 0; at < kChangeRecord; at += 8) {
        uint64_t bits;
        std::memcpy(&bits, &has[at], sizeof bits);
        for (; bits != 0; bits &= bits - 1) {
            const size_t byte = static_cast<size_t>(std::countr_zero(bits)) / 8;
            const auto s = static_cast<Slot>(at + (std::endian::native == std::endian::little ? byte : 7 - byte));
            if (best == kNone || growth_[s] < growth_[best] || (growth_[s] == growth_[best] && count_[s] < count_[best]))
                best = s;
        }
    }
    // Free until the change that takes it.
    setGrowth(best, kNoPair);

    // The older record goes into the newer one, which keeps its count.
    const Slot newer = newer_[best];
    const Slot older = older_[best];
    area_[newer] = area_[best].united(area_[newer]);
    older_[newer] = older;
    if (older != kNone) {
        newer_[older] = newer;
        setGrowth(older, growth(older, newer));
    }
    // The merged record's pair with the newest is no candidate.
    if (newer != newest_) setGrowth(newer, growth(newer, newer_[newer]));
    return best;
}

Rectangle Framebuffer::dirtySince(uint64_t count) const
{
    // The records cover consecutive changes, the oldest one every change
    // from the first: those newer than `count` cover all that it missed.
    Rectangle dirty;
    for (Slot s = newest_; s != kNone && count_[s] > count; s = older_[s]) dirty = dirty.united(area_[s]);
    return dirty;
}

std::vector<Rectangle> Framebuffer::dirtyAreasSince(uint64_t count) const
{
    // Back from the newest to the first newer than `count`, then forward.
    Slot first = kNone;
    size_t n = 0;
    for (Slot s = newest_; s != kNone && count_[s] > count; s = older_[s], ++n) first = s;
    std::vector<Rectangle> areas;
    areas.reserve(n);
    for (Slot s = first; s != kNone; s = newer_[s]) areas.push_back(area_[s]);
    return areas;
}

Rectangle Framebuffer::takeDirty()
{
    const Rectangle dirty = dirtySince(taken_);
    taken_ = changes_;
    return dirty;
}

uint32_t Framebuffer::translateColour(uint32_t rgb)
{
    const uint32_t r = (rgb >> 16) & 0xFF;
    const uint32_t g = (rgb >> 8) & 0xFF;
    const uint32_t b = rgb & 0xFF;
    return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
}

uint32_t Framebuffer::toRgb(uint16_t native)
{
    const uint32_t r5 = (native >> 11) & 0x1F;
    const uint32_t g6 = (native >> 5) & 0x3F;
    const uint32_t b5 = native & 0x1F;
    const uint32_t r = r5 << 3 | r5 >> 2;
    const uint32_t g = g6 << 2 | g6 >> 4;
    const uint32_t b = b5 << 3 | b5 >> 2;
    return r << 16 | g << 8 | b;
}

std::vector<uint8_t> Framebuffer::rgb() const
{
    std::vector<uint8_t> out;
    out.reserve(pixels_.size() * 3);
    for (uint16_t p : pixels_) {
        const uint32_t c = toRgb(p);
        out.push_back(static_cast<uint8_t>(c >> 16));
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

void Framebuffer::drawPixel(int32_t x, int32_t y, uint32_t colour) { fillRect(x, y, x, y, colour); }

void Framebuffer::drawLineH(int32_t x1, int32_t x2, int32_t y, uint32_t colour)
{
    fillRect(x1, y, x2, y, colour);
}

void Framebuffer::drawLineV(int32_t x, int32_t y1, int32_t y2, uint32_t colour)
{
    fillRect(x, y1, x, y2, colour);
}

void Framebuffer::fillRect(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour)
{
    xMin = std::max(xMin, 0);
    yMin = std::max(yMin, 0);
    xMax = std::min(xMax, width_ - 1);
    yMax = std::min(yMax, height_ - 1);
    if (xMin > xMax || yMin > yMax) return;
    const auto c = static_cast<uint16_t>(colour);
    const auto n = static_cast<size_t>(xMax - xMin + 1);
    const auto stride = static_cast<size_t>(width_);
    uint16_t* row = &pixels_[static_cast<size_t>(yMin) * stride + static_cast<size_t>(xMin)];
    // One pass that compares and stores: most calls are a pixel or a glyph's
    // run of a few, where the set-up of two passes costs more than the pixels.
    uint16_t differ = 0;
    for (int32_t y = yMin; y <= yMax; ++y, row += stride) {
        for (size_t i = 0; i < n; ++i) {
            differ = static_cast<uint16_t>(differ | (row[i] ^ c));
            row[i] = c;
        }
    }
    if (differ != 0) changed({xMin, yMin, xMax, yMax});
}

bool Framebuffer::drawPixelRow(int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp, uint32_t data,
                               uint32_t palette, const MemoryReader& memory, uint32_t* badAddress)
{
    if (count < 1 || y < 0 || y >= height_ || x >= width_) return true;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16) return true;
    // Pixels left of the screen are skipped, those right of it not read.
    uint64_t first = bpp < 8 ? static_cast<uint32_t>(x0) % (8u / static_cast<uint32_t>(bpp)) : 0;
    if (x < 0) {
        const int64_t skip = -int64_t(x);
        if (skip >= count) return true;
        first += static_cast<uint64_t>(skip);
        count = static_cast<int32_t>(count - skip);
        x = 0;
    }
    count = std::min(count, width_ - x);
    const uint64_t startBit = first * uint64_t(bpp);
    const uint32_t start = data + static_cast<uint32_t>(startBit / 8);
    const uint64_t lead = startBit % 8;
    std::vector<uint8_t> bytes(static_cast<size_t>((lead + uint64_t(count) * uint64_t(bpp) + 7) / 8));
    if (!memory(start, bytes.data(), bytes.size())) {
        if (badAddress != nullptr) *badAddress = start;
        return false;
    }

    std::array<std::optional<uint16_t>, 256> colours{};
    if (bpp == 1) {
        uint8_t words[8];
        if (!memory(palette, words, sizeof words)) {
            if (badAddress != nullptr) *badAddress = palette;
            return false;
        }
        colours[0] = static_cast<uint16_t>(words[0] | words[1] << 8);
        colours[1] = static_cast<uint16_t>(words[4] | words[5] << 8);
    }

    std::vector<uint16_t> row(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t bit = lead + uint64_t(i) * uint64_t(bpp);
        const size_t byte = static_cast<size_t>(bit / 8);
        if (bpp == 16) {
            row[static_cast<size_t>(i)] = static_cast<uint16_t>(bytes[byte] | bytes[byte + 1] << 8);
            continue;
        }
        const unsigned shift = 8 - static_cast<unsigned>(bit % 8) - static_cast<unsigned>(bpp);
        const unsigned index = (bytes[byte] >> shift) & ((1u << bpp) - 1);
        if (!colours[index]) {
            uint8_t entry[3];
            const uint32_t at = palette + 3 * index;
            if (!memory(at, entry, sizeof entry)) {
                if (badAddress != nullptr) *badAddress = at;
                return false;
            }
            colours[index] = static_cast<uint16_t>(
                translateColour(uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16));
        }
        row[static_cast<size_t>(i)] = *colours[index];
    }
    uint16_t* out = &pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
    if (!std::equal(row.begin(), row.end(), out)) {
        std::copy(row.begin(), row.end(), out);
        changed({x, y, x + count - 1, y});
    }
    return true;
}

void Framebuffer::saveState(StateWriter& out) const
{
    out.u32(static_cast<uint32_t>(width_));
    out.u32(static_cast<uint32_t>(height_));
    // Never drawn on: every pixel is still 0.
    out.boolean(changes_ != 0);
    if (changes_ != 0) std::memcpy(out.reserve(pixels_.size() * 2), pixels_.data(), pixels_.size() * 2);
}

std::function<void()> Framebuffer::loadState(StateReader& in)
{
    const uint32_t width = in.u32();
    const uint32_t height = in.u32();
    if (width != static_cast<uint32_t>(width_) || height != static_cast<uint32_t>(height_))
        in.fail("a display of " + std::to_string(width) + " x " + std::to_string(height) + ", not " +
                std::to_string(width_) + " x " + std::to_string(height_));
    const std::span<const uint8_t> saved = in.boolean() ? in.bytes(pixels_.size() * 2) : std::span<const uint8_t>();
    const uint64_t source = in.source();
    return [this, saved, source] {
        // Never drawn on since it was made either (as other displays than the screen are).
        if (saved.empty() && changes_ == 0) return;
        // Restored from the same bytes before: only what was drawn since can differ.
        const Rectangle stale =
            source != 0 && source == restoredFrom_ ? dirtySince(restoredAt_) : Rectangle{0, 0, width_ - 1, height_ - 1};
        if (putBack(stale, saved)) changed({0, 0, width_ - 1, height_ - 1});
        restoredFrom_ = source;
        restoredAt_ = changes_;
    };
}

bool Framebuffer::putBack(const Rectangle& area, std::span<const uint8_t> saved)
{
    bool any = false;
    const auto count = static_cast<size_t>(area.width());
    for (int y = area.y0; y <= area.y1 && count != 0; ++y) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(area.x0);
        uint16_t* row = &pixels_[at];
        if (saved.empty()) {
            if (std::all_of(row, row + count, [](uint16_t p) { return p == 0; })) continue;
            std::fill(row, row + count, uint16_t(0));
        } else {
            const uint8_t* from = saved.data() + 2 * at;
            if (std::memcmp(row, from, 2 * count) == 0) continue;
            std::memcpy(row, from, 2 * count);
        }
        any = true;
    }
    return any;
}

}  // namespace sim
