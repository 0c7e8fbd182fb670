// The resident firmware's user flash and its backing file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_folder.h"
#include "user_flash.h"

namespace {

namespace fs = std::filesystem;

class UserFlashFile : public ::testing::Test {
protected:
    // Declared before path, because members are initialized in declaration order and path is built
    // from temp.
    test::TempFolder temp;
    std::string path = temp.file("flash.bin");
};

TEST_F(UserFlashFile, WrittenBytesSurviveIntoTheNextRun)
{
    const uint8_t data[] = {1, 2, 3};
    {
        // The inner block destroys this object before the next one opens the same path, so the
        // bytes read back come from the file.
        sim::UserFlash flash(path);
        EXPECT_EQ(fs::file_size(path), sim::UserFlash::kSize) << "a new file is created erased";
        EXPECT_EQ(flash.write(100, data, 3), 1u);
        EXPECT_EQ(flash.erase(101, 1), 1u);
    }
    sim::UserFlash again(path);
    uint8_t back[4] = {};
    // Reading starts one byte before the write, so back[0] also shows that the neighbour stayed
    // erased.
    EXPECT_EQ(again.read(99, back, 4), 1u);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(back[1], 1);
    EXPECT_EQ(back[2], 0xFF) << "erased";
    EXPECT_EQ(back[3], 3);
}

// A restore from the snapshot restored last, with no erase or write since,
// has nothing to compare; with one, the snapshot's bytes come back.
TEST_F(UserFlashFile, ARestoreFromTheSnapshotRestoredLastGivesBackEveryByteWrittenSince)
{
    sim::UserFlash flash;
    const uint8_t data[] = {1, 2, 3};
    flash.write(10, data, 3);
    std::vector<uint8_t> state;
    {
        sim::StateWriter out(state);
        flash.saveState(out);
    }
    const std::vector<uint8_t> saved = flash.bytes();
    const auto restore = [&](uint64_t source) {
        sim::StateReader in(state, "user flash", source);
        // loadState returns the step that applies the state, and it runs only after finish has
        // checked the reader.
        const auto commit = flash.loadState(in);
        in.finish();
        commit();
    };
    // Makes source 1 the snapshot restored last, so the loop's first pass already repeats it.
    restore(1);
    for (const uint64_t source : {1, 1, 2, 0}) {
        flash.write(20, data, 3);
        // Byte 11 held 2 in the snapshot, so this erase changes a saved byte, while the write
        // changes erased ones.
        flash.erase(11, 1);
        restore(source);
        EXPECT_EQ(flash.bytes(), saved) << "source " << source;
    }
}

TEST_F(UserFlashFile, RangesBeyondTheFlashAreRefusedAndChangeNothing)
{
    sim::UserFlash flash;
    uint8_t b[2] = {7, 7};
    const uint32_t end = sim::UserFlash::kSize;
    EXPECT_EQ(flash.write(end - 1, b, 2), 0u);
    EXPECT_EQ(flash.read(end, b, 1), 0u);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a check on the plain sum would accept this range.
    EXPECT_EQ(flash.erase(0xFFFFFFFF, 2), 0u);
    EXPECT_EQ(flash.write(end - 2, b, 2), 1u);
    EXPECT_EQ(flash.bytes()[end - 3], 0xFF);
}

TEST_F(UserFlashFile, FileOfAnotherSizeIsRefusedByName)
{
    // The temporary stream closes at the end of the statement, leaving five bytes on disk before
    // the flash opens them.
    std::ofstream(path) << "short";
    try {
        sim::UserFlash flash(path);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace
