// The reference-image comparison that screen tests use.

#include <gtest/gtest.h>

#include <filesystem>

#include "reference_image.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Checks how capture::compareWithReference treats a missing, equal, differing or differently sized
// reference image, and which files it leaves behind. The screens start as plain images with each
// byte 0x80, so a pixel reads #808080 until a test changes it. Apart from the missing case, a test
// first calls with update set to true to write the reference, then compares with false.
capture::RgbImage grey(int w, int h)
{
    return capture::RgbImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 3), 0x80)};
}

class ReferenceImage : public ::testing::Test {
protected:
    // Declared first because the two paths below are initialised from it. `reference` is only a
    // name at this point; no file exists until an update writes it.
    test::TempFolder temp;
    fs::path dir = temp.path();
    std::string reference = temp.file("screen.png");
};

TEST_F(ReferenceImage, MissingReferenceFailsAndCreatesNothing)
{
    const capture::Comparison c = capture::compareWithReference(grey(4, 3), reference, false);
    EXPECT_FALSE(c.matches);
    EXPECT_NE(c.message.find("missing"), std::string::npos) << c.message;
    EXPECT_NE(c.message.find("PANEL_UPDATE_REFERENCES=1"), std::string::npos) << c.message;
    // Not even an actual image is written when there is nothing to compare with.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ReferenceImage, UpdateWritesTheReferenceThatTheSameScreenThenMatches)
{
    EXPECT_TRUE(capture::compareWithReference(grey(4, 3), reference, true).matches);
    const capture::Comparison c = capture::compareWithReference(grey(4, 3), reference, false);
    EXPECT_TRUE(c.matches) << c.message;
    EXPECT_FALSE(fs::exists(dir / "screen.actual.png"));
}

TEST_F(ReferenceImage, MismatchNamesTheFirstDifferingPixelAndWritesActualAndDiff)
{
    capture::compareWithReference(grey(4, 3), reference, true);
    capture::RgbImage actual = grey(4, 3);
    // Row by row, (3, 1) is pixel 7 and (0, 2) is pixel 8, so (3, 1) comes first; a scan by
    // columns would name the other one.
    for (const auto& [x, y] : {std::pair{3, 1}, std::pair{0, 2}}) {
        const size_t i = static_cast<size_t>((y * 4 + x) * 3);
        // Only the red byte changes, which gives #FF8080.
        actual.rgb[i] = 0xFF;
    }

    const capture::Comparison c = capture::compareWithReference(actual, reference, false);

    EXPECT_FALSE(c.matches);
    EXPECT_NE(c.message.find("pixel (3, 1)"), std::string::npos) << c.message;
    EXPECT_NE(c.message.find("expected #808080, got #FF8080"), std::string::npos) << c.message;
    EXPECT_NE(c.message.find("2 pixels differ"), std::string::npos) << c.message;
    EXPECT_EQ(c.differing, 2u);
    EXPECT_EQ(c.actualPath, (dir / "screen.actual.png").string());
    EXPECT_EQ(c.diffPath, (dir / "screen.diff.png").string());
    const auto written = capture::readPng((dir / "screen.actual.png").string(), nullptr);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->rgb, actual.rgb);
    const auto diff = capture::readPng((dir / "screen.diff.png").string(), nullptr);
    ASSERT_TRUE(diff.has_value());
    // Magenta marks a differing pixel. For an equal pixel the test asks only that it is not
    // magenta.
    EXPECT_EQ(diff->at(3, 1), 0xFF00FFu);
    EXPECT_NE(diff->at(1, 1), 0xFF00FFu);
}

TEST_F(ReferenceImage, OutputFolderReceivesActualAndDiffInsteadOfTheReferenceFolder)
{
    capture::compareWithReference(grey(4, 3), reference, true);
    const fs::path out = dir / "out";
    fs::create_directories(out);

    const capture::Comparison c = capture::compareWithReference(grey(4, 2), reference, false, out.string());

    EXPECT_FALSE(c.matches);
    // The count is 4 * 2 = 8, the size of the actual screen and not the 12 pixels of the
    // reference, though the colours are the same.
    EXPECT_EQ(c.differing, 8u) << "every pixel of a screen of another size";
    EXPECT_EQ(c.actualPath, (out / "screen.actual.png").string());
    EXPECT_TRUE(fs::exists(out / "screen.actual.png"));
    EXPECT_FALSE(fs::exists(dir / "screen.actual.png"));
}

TEST_F(ReferenceImage, ScreenOfAnotherSizeDoesNotMatch)
{
    capture::compareWithReference(grey(4, 3), reference, true);
    // Both sizes have 12 pixels and identical bytes, so only comparing width and height can tell
    // them apart.
    const capture::Comparison c = capture::compareWithReference(grey(3, 4), reference, false);
    EXPECT_FALSE(c.matches);
    EXPECT_NE(c.message.find("3x4"), std::string::npos) << c.message;
}

}  // namespace
