#include "framebuffer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>

namespace sim {

Framebuffer::Framebuffer(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), 0)
{
    growth_.fill(kNoPair);
}

void Framebuffer::fill(uint16_t colour) { fillRect(0, 0, width_ - 1, height_ - 1, colour); }

int32_t Framebuffer::growth(size_t i) const
{
    const auto pixels = [](const Rectangle& r) { return int64_t(r.width()) * r.height(); };
    const int64_t g = pixels(record_[i].area.united(record_[i + 1].area)) - pixels(record_[i + 1].area);
    return static_cast<int32_t>(std::min<int64_t>(g, kNoPair - 1));
}

void Framebuffer::changed(const Rectangle& area)
{
    ++changes_;
    record_[records_++] = {changes_, area};
    // The pair before the new one may merge now.
    if (records_ >= 3) growth_[records_ - 3] = growth(records_ - 3);
    if (records_ <= kChangeRecord) return;
    // Two neighbours become one, covering the changes of both: those whose
    // union adds the fewest pixels to the newer one's, which a reader that
    // saw the older change now gets. Merging the oldest always
    // would soon make the oldest record the whole screen (the first paint),
    // and every reader that missed a burst of changes would get it.
    // The newest stays as it is: a reader that is up to date but for it gets it exactly.
    // The oldest of the least: the least over every entry (those that are
    // no pair hold kNoPair), then the first that has it. A fixed count
    // without a branch on the data keeps this a small part of a drawing call.
    int32_t least = kNoPair;
    for (const int32_t g : growth_) least = std::min(least, g);
    const auto best = static_cast<size_t>(std::find(growth_.begin(), growth_.end(), least) - growth_.begin());
    record_[best + 1].area = record_[best].area.united(record_[best + 1].area);
    std::copy(record_.begin() + static_cast<ptrdiff_t>(best + 1), record_.begin() + static_cast<ptrdiff_t>(records_),
              record_.begin() + static_cast<ptrdiff_t>(best));
    std::copy(growth_.begin() + static_cast<ptrdiff_t>(best + 1), growth_.end(),
              growth_.begin() + static_cast<ptrdiff_t>(best));
    growth_.back() = kNoPair;
    --records_;
    // The merged record is now at `best`: its pairs with both neighbours
    // changed (the one with the newest is no candidate).
    if (best > 0) growth_[best - 1] = growth(best - 1);
    if (best + 2 < records_) growth_[best] = growth(best);
}

Rectangle Framebuffer::dirtySince(uint64_t count) const
{
    // The records cover consecutive changes, the oldest one every change
    // from the first: those newer than `count` cover all that it missed.
    Rectangle dirty;
    for (size_t i = records_; i > 0 && record_[i - 1].count > count; --i) dirty = dirty.united(record_[i - 1].area);
    return dirty;
}

std::vector<Rectangle> Framebuffer::dirtyAreasSince(uint64_t count) const
{
    std::vector<Rectangle> areas;
    size_t i = 0;
    while (i < records_ && record_[i].count <= count) ++i;
    for (; i < records_; ++i) areas.push_back(record_[i].area);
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
