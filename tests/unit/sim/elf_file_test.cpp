// The image file as loaded: only its segments are read, whatever else the
// file holds, and a file that is not a regular file is refused at once.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "elf_file.h"
#include "temp_folder.h"

namespace {

// The peak resident memory, in KiB, of a child process that loads `path`;
// -1 when the load failed.
long peakKibToLoad(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        try {
            const elf::File file(path);
            _exit(file.segments().empty() ? 1 : 0);
        } catch (const elf::Error&) {
            _exit(1);
        }
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

TEST(ElfFile, AnImagePaddedFarBeyondItsSegmentsCostsNoMoreMemoryToLoad)
{
    const test::TempFolder temp;
    const std::string padded = temp.file("padded.elf");
    std::filesystem::copy_file(PANEL_APP_ELF, padded);
    constexpr off_t kPadded = 512ll << 20;
    ASSERT_EQ(truncate(padded.c_str(), kPadded), 0);
    const long plain = peakKibToLoad(PANEL_APP_ELF);
    const long large = peakKibToLoad(padded);
    ASSERT_GT(plain, 0);
    ASSERT_GT(large, 0);
    EXPECT_LT(large - plain, 64 * 1024) << "KiB more for " << (kPadded >> 20) << " MiB of padding";
}

TEST(ElfFile, AFileThatIsNoRegularFileIsRefusedWithoutWaitingOnIt)
{
    const test::TempFolder temp;
    const std::string fifo = temp.file("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), temp.path().string()}) {
        try {
            elf::File file(path);
            ADD_FAILURE() << path << " was loaded";
        } catch (const elf::Error& e) {
            const std::string why = std::string(e.what()).substr(path.size());
            EXPECT_TRUE(why == ": not a regular file" || why == ": a folder, not a file") << e.what();
        }
    }
}

}  // namespace
