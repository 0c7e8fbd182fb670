// The framebuffer behind the resident firmware's display records: each entry
// on a table of cases, every DrawPixelRow depth with its first pixel inside
// a byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "framebuffer.h"

namespace sim {

// How a failure shows a rectangle.
void PrintTo(const Rectangle& r, std::ostream* out)
{
    *out << "{" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << "}";
}

}  // namespace sim

namespace {

constexpr uint16_t kBlank = 0x0841;
constexpr uint32_t kData = 0x1000;
constexpr uint32_t kPalette = 0x2000;
constexpr uint16_t kBg = 0x1111;
constexpr uint16_t kFg = 0x2222;

// Target memory: byte strings at fixed addresses, nothing elsewhere.
struct FakeMemory {
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    sim::MemoryReader reader() const
    {
        return [this](uint32_t address, void* out, size_t length) {
            for (const auto& [base, bytes] : blocks) {
                if (address >= base && address - base + length <= bytes.size()) {
                    std::copy_n(bytes.begin() + (address - base), length, static_cast<uint8_t*>(out));
                    return true;
                }
            }
            return false;
        };
    }
};

// Palette entries 0..3 as the image stores them: 3 bytes, little-endian 0xRRGGBB.
const std::vector<uint8_t> kRgbPalette = {
    0x00, 0x00, 0x00,  // 0 black
    0x00, 0x00, 0xFF,  // 1 red
    0x00, 0xFF, 0x00,  // 2 green
    0xFF, 0x00, 0x00,  // 3 blue
};
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kBlack = 0x0000;

struct Pixel {
    int x, y;
    uint16_t colour;
};

struct Case {
    std::string name;
    std::function<bool(sim::Framebuffer&, const sim::MemoryReader&)> draw;
    std::vector<uint8_t> data;
    std::vector<Pixel> expected;  // every pixel that changes
};

const std::vector<uint8_t> kTwoColourPalette = {kBg & 0xFF, kBg >> 8, 0, 0, kFg & 0xFF, kFg >> 8, 0, 0};

std::vector<Case> cases()
{
    using FB = sim::Framebuffer;
    using R = const sim::MemoryReader&;
    auto row = [](int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp) {
        return [=](FB& fb, R mem) { return fb.drawPixelRow(x, y, x0, count, bpp, kData, kPalette, mem); };
    };
    return {
        {"DrawPixel", [](FB& fb, R) { fb.drawPixel(2, 1, 0xABCD); return true; }, {}, {{2, 1, 0xABCD}}},
        {"DrawLineH", [](FB& fb, R) { fb.drawLineH(1, 3, 2, 0x1234); return true; }, {},
         {{1, 2, 0x1234}, {2, 2, 0x1234}, {3, 2, 0x1234}}},
        {"DrawLineV", [](FB& fb, R) { fb.drawLineV(4, 0, 2, 0x1234); return true; }, {},
         {{4, 0, 0x1234}, {4, 1, 0x1234}, {4, 2, 0x1234}}},
        {"FillRect", [](FB& fb, R) { fb.fillRect(1, 1, 2, 2, 7); return true; }, {},
         {{1, 1, 7}, {2, 1, 7}, {1, 2, 7}, {2, 2, 7}}},
        {"FillRect clipped to the screen", [](FB& fb, R) { fb.fillRect(-5, 3, 100, 9, 7); return true; }, {},
         [] {
             std::vector<Pixel> p;
             for (int x = 0; x < 16; ++x) p.push_back({x, 3, 7});
             return p;
         }()},
        {"reversed ranges draw nothing",
         [](FB& fb, R) {
             fb.drawLineH(5, 4, 0, 1);
             fb.drawLineV(0, 3, 2, 1);
             fb.fillRect(3, 1, 2, 2, 1);
             return true;
         },
         {}, {}},
        {"depth 1 from pixel 3 of the first byte", row(5, 0, 3, 5, 1), {0b10110100},
         {{5, 0, kFg}, {6, 0, kBg}, {7, 0, kFg}, {8, 0, kBg}, {9, 0, kBg}}},
        {"depth 1 across a byte boundary", row(0, 1, 14, 4, 1), {0b00000010, 0b11000000},
         {{0, 1, kFg}, {1, 1, kBg}, {2, 1, kFg}, {3, 1, kFg}}},
        {"depth 2 from pixel 1 of the first byte (x0 5)", row(2, 2, 5, 3, 2), {0b00011011},
         {{2, 2, kRed}, {3, 2, kGreen}, {4, 2, kBlue}}},
        {"depth 4 from the second pixel of the first byte (x0 7)", row(0, 3, 7, 3, 4), {0x12, 0x31},
         {{0, 3, kGreen}, {1, 3, kBlue}, {2, 3, kRed}}},
        {"depth 8 ignores x0", row(10, 0, 5, 3, 8), {3, 0, 1}, {{10, 0, kBlue}, {11, 0, kBlack}, {12, 0, kRed}}},
        {"depth 16 takes little-endian native pixels", row(14, 3, 3, 2, 16), {0x34, 0x12, 0xCD, 0xAB},
         {{14, 3, 0x1234}, {15, 3, 0xABCD}}},
        {"a row running off the screen is cut at its edge", row(14, 0, 0, 8, 8), {1, 2, 3, 3, 3, 3, 3, 3},
         {{14, 0, kRed}, {15, 0, kGreen}}},
        {"count 0 draws nothing", row(0, 0, 0, 0, 8), {1}, {}},
        {"an unsupported depth draws nothing", row(0, 0, 0, 2, 3), {0xFF}, {}},
    };
}

TEST(Framebuffer, EachEntryChangesExactlyItsPixels)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        sim::Framebuffer fb(16, 4);
        fb.fill(kBlank);
        FakeMemory memory;
        memory.blocks[kData] = c.data;
        memory.blocks[kPalette] = c.name.find("depth 1") != std::string::npos ? kTwoColourPalette : kRgbPalette;

        const uint64_t before = fb.changeCount();
        fb.takeDirty();

        EXPECT_TRUE(c.draw(fb, memory.reader()));

        std::vector<uint16_t> want(16 * 4, kBlank);
        sim::Rectangle bounds;
        for (const Pixel& p : c.expected) {
            want[static_cast<size_t>(p.y * 16 + p.x)] = p.colour;
            bounds = bounds.united({p.x, p.y, p.x, p.y});
        }
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 16; ++x)
                EXPECT_EQ(fb.pixel(x, y), want[static_cast<size_t>(y * 16 + x)]) << "pixel " << x << "," << y;
        EXPECT_EQ(fb.changeCount() - before, c.expected.empty() ? 0u : 1u);
        EXPECT_EQ(fb.takeDirty(), bounds);
    }
}

TEST(Framebuffer, DrawingWhatIsAlreadyThereIsNoChange)
{
    sim::Framebuffer fb(16, 4);
    fb.fillRect(2, 1, 5, 2, 0x1234);
    const uint64_t count = fb.changeCount();
    fb.fillRect(3, 1, 4, 1, 0x1234);
    fb.drawPixel(2, 2, 0x1234);
    fb.drawPixel(40, 2, 0x4321);  // off the screen
    EXPECT_EQ(fb.changeCount(), count);
    EXPECT_TRUE(fb.dirtySince(count).empty());
}

TEST(Framebuffer, EachReaderGetsWhatChangedAfterItsOwnCount)
{
    sim::Framebuffer fb(16, 4);
    const uint64_t first = fb.changeCount();
    fb.drawPixel(1, 1, 1);
    const uint64_t second = fb.changeCount();
    fb.drawLineH(8, 10, 3, 2);
    EXPECT_EQ(fb.dirtySince(first), (sim::Rectangle{1, 1, 10, 3}));
    EXPECT_EQ(fb.dirtySince(second), (sim::Rectangle{8, 3, 10, 3}));
    EXPECT_TRUE(fb.dirtySince(fb.changeCount()).empty());
    EXPECT_EQ(fb.takeDirty(), (sim::Rectangle{1, 1, 10, 3}));
    EXPECT_TRUE(fb.takeDirty().empty());
}

TEST(Framebuffer, AReaderFarBehindGetsEveryChangeItMissed)
{
    sim::Framebuffer fb(320, 240);
    const uint64_t start = fb.changeCount();
    for (int i = 0; i < 1000; ++i) fb.drawPixel(i % 300, i / 5, 7);
    const sim::Rectangle all = fb.dirtySince(start);
    EXPECT_EQ(all, (sim::Rectangle{0, 0, 299, 199}));
    EXPECT_EQ(fb.dirtySince(fb.changeCount() - 1), (sim::Rectangle{99, 199, 99, 199}));
}

// The first paint fills the whole screen; a seconds label then repaints in
// hundreds of calls between two reads.
TEST(Framebuffer, ALongBurstOfSmallChangesInOnePlaceStaysSmallAfterTheWholeScreenWasPainted)
{
    sim::Framebuffer fb(320, 240);
    fb.fill(0xFFFF);
    for (int i = 0; i < 100; ++i) fb.drawPixel(i, i, 1);
    const uint64_t seen = fb.changeCount();
    for (int i = 0; i < 500; ++i) fb.drawLineH(200, 230, 100 + i % 12, uint32_t(i + 2));
    EXPECT_EQ(fb.dirtySince(seen), (sim::Rectangle{200, 100, 230, 111}));
    for (const sim::Rectangle& r : fb.dirtyAreasSince(seen))
        EXPECT_TRUE(r.x0 >= 200 && r.y0 >= 100 && r.x1 <= 230 && r.y1 <= 111);
    EXPECT_LE(fb.dirtyAreasSince(0).size(), sim::Framebuffer::kChangeRecord);
    EXPECT_EQ(fb.dirtySince(0), (sim::Rectangle{0, 0, 319, 239})) << "a new reader still gets everything";
}

TEST(Framebuffer, ChangesInTwoPlacesAreTwoAreas)
{
    sim::Framebuffer fb(320, 240);
    const uint64_t seen = fb.changeCount();
    fb.fillRect(0, 0, 9, 9, 1);
    fb.fillRect(300, 200, 309, 209, 1);
    EXPECT_EQ(fb.dirtyAreasSince(seen), (std::vector<sim::Rectangle>{{0, 0, 9, 9}, {300, 200, 309, 209}}));
    EXPECT_EQ(fb.dirtyAreasSince(seen + 1), (std::vector<sim::Rectangle>{{300, 200, 309, 209}}));
}

// A restore from the same snapshot as the last one looks only at what was
// drawn since: wherever that was, the snapshot's pixels come back, as one
// change of the whole screen when a pixel differed and none when none did.
TEST(Framebuffer, ARestoreFromTheSnapshotRestoredLastGivesBackEveryPixelDrawnSince)
{
    sim::Framebuffer fb(320, 240);
    const auto save = [&] {
        std::vector<uint8_t> state;
        sim::StateWriter out(state);
        fb.saveState(out);
        return state;
    };
    const auto restore = [&](const std::vector<uint8_t>& state, uint64_t source) {
        sim::StateReader in(state, "display", source);
        const auto commit = fb.loadState(in);
        in.finish();
        commit();
    };
    const std::vector<uint8_t> never = save();  // never drawn on: all 0
    fb.fillRect(10, 10, 100, 50, 0x1234);
    const std::vector<uint8_t> a = save();
    const std::vector<uint16_t> pixelsA = fb.pixels();
    fb.fill(0x0F0F);
    const std::vector<uint8_t> b = save();
    const std::vector<uint16_t> pixelsB = fb.pixels();

    restore(a, 1);
    EXPECT_EQ(fb.pixels(), pixelsA);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fb.drawPixel(300, 200 + round, 0xFFFF);
        fb.drawLineH(5, 200, 30 + round, 0x00FF);
        fb.fillRect(0, 0, 3, 3, 0x0001);
        const uint64_t before = fb.changeCount();
        restore(a, 1);
        EXPECT_EQ(fb.pixels(), pixelsA);
        EXPECT_EQ(fb.changeCount(), before + 1);
        EXPECT_EQ(fb.dirtySince(before), (sim::Rectangle{0, 0, 319, 239}));
    }
    const uint64_t unchanged = fb.changeCount();
    restore(a, 1);
    EXPECT_EQ(fb.changeCount(), unchanged);

    // Another snapshot between, the same bytes under another source or
    // under none: each looks at every pixel.
    const std::pair<const std::vector<uint8_t>*, uint64_t> others[] = {{&b, 2}, {&a, 1}, {&a, 3}, {&a, 0}};
    for (const auto& [state, source] : others) {
        fb.drawPixel(1, 1, 5);
        restore(*state, source);
        EXPECT_EQ(fb.pixels(), state == &b ? pixelsB : pixelsA) << "source " << source;
    }
    fb.drawPixel(2, 2, 5);
    restore(never, 4);
    fb.drawPixel(3, 3, 5);
    restore(never, 4);
    EXPECT_EQ(fb.pixels(), std::vector<uint16_t>(320 * 240, 0));
}

// A record full of changes in opposite corners in turn: the union of every
// pair adds more pixels than 16 bits count, and a change more makes one pair
// merge. Those with a newer record of 4 pixels instead of 1 grow least.
TEST(Framebuffer, WhenEveryUnionIsLargeThePairThatGrowsLeastMergesAndTheOldestOfThose)
{
    struct Merge {
        std::string name;
        std::vector<size_t> larger;  // the changes of 4 pixels, among kChangeRecord + 1
        size_t merged;               // the older of the pair that becomes one
    };
    const Merge cases[] = {
        {"one pair grows least", {11}, 10},
        {"two pairs grow least", {31, 11}, 10},
        {"every pair grows the same", {}, 0},
        {"the pair that the last change made one that may merge", {63}, 62},
        {"the pair with the newest is none", {64}, 0},
    };
    for (const Merge& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Framebuffer fb(320, 240);
        std::vector<sim::Rectangle> want;
        for (size_t i = 0; i <= sim::Framebuffer::kChangeRecord; ++i) {
            const bool larger = std::find(c.larger.begin(), c.larger.end(), i) != c.larger.end();
            const int size = larger ? 2 : 1;
            const sim::Rectangle r =
                i % 2 == 0 ? sim::Rectangle{0, 0, size - 1, size - 1} : sim::Rectangle{320 - size, 240 - size, 319, 239};
            fb.fillRect(r.x0, r.y0, r.x1, r.y1, static_cast<uint32_t>(i + 1));
            want.push_back(r);
        }
        want[c.merged] = {0, 0, 319, 239};
        want.erase(want.begin() + static_cast<ptrdiff_t>(c.merged) + 1);
        EXPECT_EQ(fb.dirtyAreasSince(0), want);
    }
}

TEST(Framebuffer, TranslateColourGivesRgb565)
{
    const std::pair<uint32_t, uint32_t> table[] = {
        {0xFFFFFF, 0xFFFF}, {0x000000, 0x0000}, {0xFF0000, 0xF800},
        {0x00FF00, 0x07E0}, {0x0000FF, 0x001F}, {0x808080, 0x8410},
    };
    for (const auto& [rgb, native] : table) EXPECT_EQ(sim::Framebuffer::translateColour(rgb), native) << rgb;
}

TEST(Framebuffer, PixelRowFromUnreadableMemoryDrawsNothingAndNamesTheAddress)
{
    sim::Framebuffer fb(16, 4);
    fb.fill(kBlank);
    FakeMemory memory;
    memory.blocks[kData] = {0x01};  // palette missing
    uint32_t bad = 0;
    EXPECT_FALSE(fb.drawPixelRow(0, 0, 0, 1, 8, kData, kPalette, memory.reader(), &bad));
    EXPECT_EQ(bad, kPalette + 3);
    EXPECT_FALSE(fb.drawPixelRow(0, 0, 0, 4, 8, kData, kPalette, memory.reader(), &bad));
    EXPECT_EQ(bad, kData);
    EXPECT_EQ(fb.pixel(0, 0), kBlank);
}

// The reference for the framebuffer's change record: the record as a plain
// array, oldest first, that moves the records after a merge down by one,
// with the growths of its pairs beside it; and the framebuffer's pixels, so
// that it finds the drawing calls that change one by itself.
class ReferenceRecord {
public:
    ReferenceRecord(int width, int height)
        : width_(width), height_(height), pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), 0)
    {
        growth_.fill(kNoPair);
    }

    void fillRect(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint16_t colour)
    {
        xMin = std::max(xMin, 0);
        yMin = std::max(yMin, 0);
        xMax = std::min(xMax, width_ - 1);
        yMax = std::min(yMax, height_ - 1);
        if (xMin > xMax) return;
        bool any = false;
        for (int32_t y = yMin; y <= yMax; ++y)
            for (int32_t x = xMin; x <= xMax; ++x) {
                uint16_t& p = pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
                any = any || p != colour;
                p = colour;
            }
        if (any) changed({xMin, yMin, xMax, yMax});
    }
    // A snapshot's restore: one change of the whole framebuffer, if it changes a pixel.
    void restore(const std::vector<uint16_t>& pixels)
    {
        if (pixels == pixels_) return;
        pixels_ = pixels;
        changed({0, 0, width_ - 1, height_ - 1});
    }
    const std::vector<uint16_t>& pixels() const { return pixels_; }

    uint64_t changeCount() const { return changes_; }
    sim::Rectangle dirtySince(uint64_t count) const
    {
        sim::Rectangle dirty;
        for (size_t i = records_; i > 0 && record_[i - 1].count > count; --i)
            dirty = dirty.united(record_[i - 1].area);
        return dirty;
    }
    std::vector<sim::Rectangle> dirtyAreasSince(uint64_t count) const
    {
        std::vector<sim::Rectangle> areas;
        size_t i = 0;
        while (i < records_ && record_[i].count <= count) ++i;
        for (; i < records_; ++i) areas.push_back(record_[i].area);
        return areas;
    }
    sim::Rectangle takeDirty()
    {
        const sim::Rectangle dirty = dirtySince(taken_);
        taken_ = changes_;
        return dirty;
    }
    // The counts that records end at: readers there see a record boundary, one short of it a
    // count inside a record that merges have made.
    uint64_t recordCount(size_t i) const { return record_[i % records_].count; }
    size_t records() const { return records_; }

private:
    static constexpr size_t kRecord = sim::Framebuffer::kChangeRecord;
    static constexpr int32_t kNoPair = INT32_MAX;
    struct Change {
        uint64_t count;
        sim::Rectangle area;
    };

    int32_t growth(size_t i) const
    {
        const auto pixels = [](const sim::Rectangle& r) { return int64_t(r.width()) * r.height(); };
        const int64_t g = pixels(record_[i].area.united(record_[i + 1].area)) - pixels(record_[i + 1].area);
        return static_cast<int32_t>(std::min<int64_t>(g, kNoPair - 1));
    }
    void changed(const sim::Rectangle& area)
    {
        ++changes_;
        record_[records_++] = {changes_, area};
        if (records_ >= 3) growth_[records_ - 3] = growth(records_ - 3);
        if (records_ <= kRecord) return;
        int32_t least = kNoPair;
        for (const int32_t g : growth_) least = std::min(least, g);
        const auto best = static_cast<size_t>(std::find(growth_.begin(), growth_.end(), least) - growth_.begin());
        record_[best + 1].area = record_[best].area.united(record_[best + 1].area);
        std::copy(record_.begin() + static_cast<ptrdiff_t>(best + 1),
                  record_.begin() + static_cast<ptrdiff_t>(records_), record_.begin() + static_cast<ptrdiff_t>(best));
        std::copy(growth_.begin() + static_cast<ptrdiff_t>(best + 1), growth_.end(),
                  growth_.begin() + static_cast<ptrdiff_t>(best));
        growth_.back() = kNoPair;
        --records_;
        if (best > 0) growth_[best - 1] = growth(best - 1);
        if (best + 2 < records_) growth_[best] = growth(best);
    }

    int width_;
    int height_;
    std::vector<uint16_t> pixels_;
    uint64_t changes_ = 0;
    uint64_t taken_ = 0;
    std::array<Change, kRecord + 1> record_{};
    std::array<int32_t, kRecord> growth_{};
    size_t records_ = 0;
};

::testing::AssertionResult sameSince(const sim::Framebuffer& fb, const ReferenceRecord& reference, uint64_t count)
{
    using ::testing::PrintToString;
    const sim::Rectangle dirty = fb.dirtySince(count);
    if (dirty != reference.dirtySince(count))
        return ::testing::AssertionFailure() << "dirtySince(" << count << ") is " << PrintToString(dirty) << ", not "
                                             << PrintToString(reference.dirtySince(count));
    const std::vector<sim::Rectangle> areas = fb.dirtyAreasSince(count);
    if (areas != reference.dirtyAreasSince(count))
        return ::testing::AssertionFailure() << "dirtyAreasSince(" << count << ") is " << PrintToString(areas)
                                             << ", not " << PrintToString(reference.dirtyAreasSince(count));
    return ::testing::AssertionSuccess();
}

// Random drawing of the kinds a repaint makes: tiny rectangles and lines
// about a few places, often drawn again (in the same colour it changes
// nothing), large fills, tiny rectangles in opposite corners in turn (whose
// unions add more pixels than 16 bits count, on the large framebuffer), and
// calls that draw nothing, off the framebuffer or reversed. Each sequence
// favours a few kinds, so that some make long bursts in one place.
class RandomDrawing {
public:
    explicit RandomDrawing(uint64_t seed) : state_(seed) {}

    // 0 to n - 1: xorshift64*, as the sanitized build spends the test's time in whatever it calls.
    int pick(int n)
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<int>((state_ * 0x2545F4914F6CDD1Dull >> 32) % static_cast<uint64_t>(n));
    }
    int between(int low, int high) { return low + pick(high - low + 1); }

    void startSequence(int width, int height)
    {
        width_ = width;
        height_ = height;
        weights_ = {1 + pick(8), 1 + pick(4), pick(2), 4 * pick(2), pick(2)};
        // On the large framebuffer, half draw little but the corners, so that every pair of records
        // saturates now and then.
        if (width * height > INT16_MAX && pick(2) == 0) weights_ = {0, 0, pick(2), 32, pick(2)};
        corners_ = 0;
        places_.clear();
        for (int i = 0; i < 1 + pick(6); ++i) places_.emplace_back(pick(width), pick(height));
    }

    struct Call {
        sim::Rectangle shape;  // in the coordinates that the call takes
        uint16_t colour;
    };
    Call next()
    {
        const auto colour = static_cast<uint16_t>(pick(3));
        const auto [x, y] = places_[static_cast<size_t>(pick(static_cast<int>(places_.size())))];
        int kind = pick(weights_[0] + weights_[1] + weights_[2] + weights_[3] + weights_[4]);
        size_t k = 0;
        while (k + 1 < weights_.size() && kind >= weights_[k]) kind -= weights_[k++];
        switch (k) {
        case 0: {  // a tiny rectangle or a pixel about a place
            const int x0 = x + between(-2, 2), y0 = y + between(-2, 2);
            return {{x0, y0, x0 + pick(3), y0 + pick(2)}, colour};
        }
        case 1:  // a line through a place
            if (pick(2) == 0) return {{x - pick(20), y, x + pick(20), y}, colour};
            return {{x, y - pick(20), x, y + pick(20)}, colour};
        case 2: {  // a large fill, past the edges now and then
            const int x0 = between(-4, width_ / 2), y0 = between(-4, height_ / 2);
            return {{x0, y0, x0 + between(width_ / 4, width_ / 2), y0 + between(height_ / 4, height_ / 2)}, colour};
        }
        case 3: {  // opposite corners in turn, each in a colour of its own, which changes it
            const bool first = corners_++ % 2 == 0;
            const int x0 = first ? pick(2) : width_ - 1 - pick(2), y0 = first ? pick(2) : height_ - 1 - pick(2);
            return {{x0, y0, x0 + pick(2), y0}, static_cast<uint16_t>(3 + corners_ / 2 % 3)};
        }
        default:  // nothing: off the framebuffer, or reversed
            if (pick(2) == 0) return {{width_ + pick(5), y, width_ + 5 + pick(5), y + pick(3)}, colour};
            return {{x, y, x - 1 - pick(3), y}, colour};
        }
    }

private:
    uint64_t state_;
    int width_ = 0;
    int height_ = 0;
    std::array<int, 5> weights_{};
    std::vector<std::pair<int, int>> places_;
    int corners_ = 0;
};

TEST(Framebuffer, EveryReaderGetsWhatTheReferenceRecordGivesAlongRandomDrawing)
{
    const std::pair<int, int> sizes[] = {{16, 8}, {64, 48}, {320, 240}};
    RandomDrawing draw(20261221);
    for (int sequence = 0; sequence < 200; ++sequence) {
        const auto [width, height] = sizes[draw.pick(3)];
        // Up to 1024 calls, as many sequences up to each power of two: those up to 64 never fill the record.
        const int calls = 1 + draw.pick(1 << draw.pick(11));
        SCOPED_TRACE("sequence " + std::to_string(sequence) + ", " + std::to_string(width) + " x " +
                     std::to_string(height) + ", " + std::to_string(calls) + " calls");
        sim::Framebuffer fb(width, height);
        ReferenceRecord reference(width, height);
        draw.startSequence(width, height);
        std::vector<uint8_t> snapshot;
        std::vector<uint16_t> snapshotPixels = reference.pixels();
        {
            sim::StateWriter out(snapshot);
            fb.saveState(out);
        }
        std::vector<uint64_t> readers = {0};

        for (int call = 0; call < calls; ++call) {
            const auto [r, colour] = draw.next();
            if (draw.pick(64) == 0) {
                // Now and then a snapshot taken or restored (which changes the whole framebuffer) instead.
                if (draw.pick(2) == 0) {
                    snapshot.clear();
                    sim::StateWriter out(snapshot);
                    fb.saveState(out);
                    snapshotPixels = reference.pixels();
                } else {
                    sim::StateReader in(snapshot, "framebuffer");
                    fb.loadState(in)();
                    reference.restore(snapshotPixels);
                }
            } else {
                // The entry that draws the shape: each fills a rectangle.
                if (r.x0 == r.x1 && r.y0 == r.y1)
                    fb.drawPixel(r.x0, r.y0, colour);
                else if (r.y0 == r.y1)
                    fb.drawLineH(r.x0, r.x1, r.y0, colour);
                else if (r.x0 == r.x1)
                    fb.drawLineV(r.x0, r.y0, r.y1, colour);
                else
                    fb.fillRect(r.x0, r.y0, r.x1, r.y1, colour);
                reference.fillRect(r.x0, r.y0, r.x1, r.y1, colour);
            }

            const uint64_t count = reference.changeCount();
            ASSERT_EQ(fb.changeCount(), count) << "call " << call;
            if (draw.pick(16) == 0) readers.push_back(count);
            // After every call: nothing since the count, the newest record alone.
            ASSERT_TRUE(sameSince(fb, reference, count)) << "call " << call;
            ASSERT_TRUE(sameSince(fb, reference, count == 0 ? 0 : count - 1)) << "call " << call;
            // After one call in 8 and the last, the walks over the record,
            // where the sanitized build's time goes: every record, a count
            // at random, where a record ends and one short of it (inside a
            // record that merges made), a reader's.
            if (draw.pick(8) == 0 || call == calls - 1) {
                const uint64_t end = reference.records() == 0 ? 0 : reference.recordCount(size_t(draw.pick(64)));
                const uint64_t since[] = {0, static_cast<uint64_t>(draw.pick(static_cast<int>(count) + 1)), end,
                                          end == 0 ? 0 : end - 1,
                                          readers[static_cast<size_t>(draw.pick(static_cast<int>(readers.size())))]};
                for (const uint64_t c : since) ASSERT_TRUE(sameSince(fb, reference, c)) << "call " << call;
            }
            if (draw.pick(32) == 0) {
                ASSERT_EQ(fb.takeDirty(), reference.takeDirty()) << "call " << call;
            }
        }
        EXPECT_EQ(fb.pixels(), reference.pixels());
    }
}

}  // namespace
