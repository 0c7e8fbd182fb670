// The framebuffer behind the resident firmware's display records: each entry
// on a table of cases, every DrawPixelRow depth with its first pixel inside
// a byte.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framebuffer.h"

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

}  // namespace
