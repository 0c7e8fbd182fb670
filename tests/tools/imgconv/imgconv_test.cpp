// imgconv as a program: the constants it wrote at build time compile and
// draw the PNG back; its help, summary and error messages.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "image_context.h"
#include "image_encoder.h"
#include "png_file.h"
#include "png_reader.h"
#include "program_run.h"

// Checks the converter from two sides. One test links two arrays into itself, draws them with the
// graphics library onto a recording display and compares the result with the PNG pixel by pixel.
// The others run the program as a child process through one fixture and look at its exit status,
// its standard output and error, and the source it writes. The fixture owns the temporary folder
// for those inputs and outputs, and gtest builds a new fixture for each test, so no files carry
// over there.
extern "C" const uint8_t g_pucGaugeCompressed[];
extern "C" const uint8_t g_pucGaugeDirect[];

namespace {

using capture::RecordingDisplay;
using test::readFile;
using test::ToolRun;

class Imgconv : public testing::Test {
protected:
    std::string tempFile(const std::string& name) const { return temp_.file(name); }
    // The arguments travel as one command line, and quotes are taken off on the way: a case writes
    // --name '' to pass an empty name.
    ToolRun imgconv(const std::string& arguments) const
    {
        return test::runProgram(std::string(IMGCONV) + " " + arguments, temp_);
    }

private:
    test::TempFolder temp_;
};

TEST(ImgconvOutput, CompiledConstantsDrawThePngPixelForPixel)
{
    const imgconv::Bitmap png = imgconv::readPng(GAUGE_PNG);
    // The colour function turns a PNG pixel into the value the display should have recorded, which
    // differs between the two image formats.
    struct Case {
        const char* name;
        const uint8_t* image;
        uint8_t format;
        uint32_t (*colour)(uint32_t);
    };
    // The lambda captures nothing, so it converts to the plain function pointer in Case; its
    // stated return type matches that pointer.
    const Case cases[] = {
        {"automatic depth, compressed", g_pucGaugeCompressed, 0x84, RecordingDisplay::native},
        {"direct colour", g_pucGaugeDirect, 0xC0, [](uint32_t c) -> uint32_t { return imgconv::rgb565(c); }},
    };
    for (const Case& c : cases) {
        // A new display for each case, so that pixels left by the first image cannot pass for the
        // second.
        RecordingDisplay display;
        const GrContext context = test::imageContext(display);
        GrImageDraw(&context, c.image, 3, 4);
        EXPECT_EQ(c.image[0], c.format) << c.name;
        // The image was drawn at (3, 4), so PNG pixel (0, 0) is expected there. The unequal
        // offsets would expose swapped axes, and ASSERT stops at the first wrong pixel instead of
        // reporting hundreds.
        for (uint32_t y = 0; y < png.height; ++y)
            for (uint32_t x = 0; x < png.width; ++x)
                ASSERT_EQ(display.at(static_cast<int32_t>(x) + 3, static_cast<int32_t>(y) + 4), c.colour(png.at(x, y)))
                    << c.name << ", pixel " << x << ", " << y;
    }
}

TEST_F(Imgconv, HelpDocumentsEveryOption)
{
    const ToolRun run = imgconv("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"input", "--output", "--name", "--depth", "--compress", "--invert", "--matte", "--help",
                               "--version", "Exit status"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST_F(Imgconv, WritesTheConstantAndASummary)
{
    const std::string output = tempFile("gauge.cpp");
    const ToolRun run = imgconv(std::string(GAUGE_PNG) + " --compress -o " + output);
    EXPECT_EQ(run.status, 0) << run.err;
    // Without --depth the program chooses: 6 colours are more than the 4 of depth 2, so the next
    // depth, 4, with room for 16, is taken.
    EXPECT_NE(run.err.find("24 x 20, 6 colours, palette depth 4, compressed"), std::string::npos) << run.err;
    EXPECT_NE(readFile(output).find("extern \"C\" const uint8_t g_pucGaugeImage["), std::string::npos);
}

TEST_F(Imgconv, BadInputFailsWithAMessageNamingIt)
{
    const std::string notPng = tempFile("not-a-png.png");
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the program runs.
    std::ofstream(notPng) << "plain text\n";
    const std::string gauge = GAUGE_PNG;
    const std::string cutShort = tempFile("cut-short.png");
    // Sixty bytes keep the PNG signature (8) and the header chunk (25), so the file starts as a
    // real PNG and breaks off later.
    std::ofstream(cutShort, std::ios::binary) << readFile(gauge).substr(0, 60);
    // 2: bad input or usage; 1: the input was fine but the work failed.
    struct Case {
        int status;
        std::string arguments;
        std::string message;
    };
    // /dev/full opens normally and fails on writing, which makes it the case for status 1.
    const Case cases[] = {
        {2, "/no/such/file.png", "cannot read '/no/such/file.png' as PNG"},
        {2, notPng, "cannot read '" + notPng + "' as PNG"},
        {2, cutShort, "cannot read '" + cutShort + "' as PNG"},
        {2, gauge + " --depth 2", "uses 6 colours; depth 2 holds at most 4"},
        {2, gauge + " --depth 3", "--depth '3' is not one of auto, 1, 2, 4, 8, 16"},
        {2, gauge + " --depth 16 --compress", "never compressed"},
        {2, gauge + " --depth 16 --invert", "--invert applies to depth 1 only, not depth 16"},
        {2, gauge + " --name 9lives", "--name '9lives' is not a C identifier"},
        {2, gauge + " --name ''", "--name: must not be empty"},
        {2, gauge + " --matte blue", "--matte 'blue' is not a colour"},
        {2, gauge + " -o /no/such/dir/out.cpp", "--output '/no/such/dir/out.cpp': no folder /no/such/dir"},
        {1, gauge + " -o /dev/full", "cannot write '/dev/full'"},
        {2, gauge + " --frobnicate", "--frobnicate"},
        {2, "", "input"},
    };
    for (const Case& c : cases) {
        const ToolRun run = imgconv(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        // rfind at position 0 matches only at the start, so the message must begin with the
        // program's name.
        EXPECT_EQ(run.err.rfind("imgconv: ", 0), 0u) << c.arguments << " gave: " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << " gave: " << run.err;
    }
}

// A white picture of that size.
void writePicture(const std::string& path, int width, int height)
{
    capture::RgbImage image;
    image.width = width;
    image.height = height;
    // Three bytes a pixel, multiplied as size_t: 320 x 240 gives 230400 bytes.
    image.rgb.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0xFF);
    capture::writePng(path, image);
}

TEST_F(Imgconv, RefusesPicturesLargerThanTheDisplayAndInputsThatAreNoRegularFile)
{
    // A plain open of a FIFO for reading blocks until a writer comes, so the program has to look
    // at the file's kind first or this case hangs.
    const std::string fifo = tempFile("waiting.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string wide = tempFile("wide.png"), tall = tempFile("tall.png"), full = tempFile("full.png");
    // One pixel too wide, one too tall, and exactly the limit.
    writePicture(wide, 321, 1);
    writePicture(tall, 1, 241);
    writePicture(full, 320, 240);
    const std::string huge = tempFile("huge.png");
    std::ofstream(huge) << readFile(GAUGE_PNG);
    // Extends the file to 2147483648 bytes without writing them. It still starts as the valid
    // gauge PNG, so its size is the reason for refusal. The LL keeps the shift out of int's range.
    ASSERT_EQ(truncate(huge.c_str(), 1LL << 31), 0);
    const std::string gauge = GAUGE_PNG;
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {wide, "'" + wide + "' is 321 x 1 pixels, more than the display's 320 x 240"},
        {tall, "'" + tall + "' is 1 x 241 pixels, more than the display's 320 x 240"},
        {fifo, "cannot read '" + fifo + "' as PNG: not a regular file"},
        {"/dev/zero", "cannot read '/dev/zero' as PNG: not a regular file"},
        {huge, "cannot read '" + huge + "' as PNG: 2147483648 bytes, more than the 16 MiB it may hold"},
        {gauge + " --name int", "--name 'int' is a C or C++ keyword"},
        {gauge + " --name class", "--name 'class' is a C or C++ keyword"},
        {gauge + " --name _Bool", "--name '_Bool' is a C or C++ keyword"},
        {gauge + " --name a-b", "--name 'a-b' is not a C identifier"},
    };
    for (const auto& c : cases) {
        const ToolRun run = imgconv(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << " gave: " << run.err;
        // Compares the whole error output, so an extra line fails too.
        EXPECT_EQ(run.err, "imgconv: " + c.message + "\n") << c.arguments;
    }
    const ToolRun run = imgconv(full + " -o " + tempFile("full.cpp"));
    EXPECT_EQ(run.status, 0) << "the display's own size: " << run.err;
    // A name that merely begins with a keyword, int, is accepted.
    EXPECT_EQ(imgconv(gauge + " --name integer -o " + tempFile("g.cpp")).status, 0);
}

}  // namespace
