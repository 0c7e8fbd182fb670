// The drivers' state in the built image: each variable in the data region
// with its size and initial value, private ones as local symbols.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "elf_file.h"

namespace {

// The ELF file is read on the first call and then shared by both tests. Callers get a const
// reference, so neither test can change what the other sees.
const elf::File& image()
{
    static const elf::File file(PANEL_APP_ELF);
    return file;
}

// Little-endian initial value from the data region's load copy.
uint32_t initialValue(const elf::Symbol& s)
{
    // Reads at most four bytes, so a 1- or 2-byte variable is not mixed with its neighbour, and of
    // the 16-byte g_psSamples just the first word is compared. The fallback 0xDEADBEEF equals no
    // expected value in the table, so an address without initial data fails the comparison instead
    // of passing as zero.
    return image().initialValue(s.value, std::min<uint32_t>(s.size, 4)).value_or(0xDEADBEEF);
}

TEST(DriverState, VariablesHaveTheirSizeInitialValueAndVisibility)
{
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t initial;
        uint8_t binding;
    };
    const Case cases[] = {
        {"g_ulTSState", 4, 0, STB_LOCAL},   {"g_sTouchX", 2, 0, STB_GLOBAL},
        {"g_sTouchY", 2, 0, STB_GLOBAL},    {"g_sTouchMin", 2, 150, STB_GLOBAL},
        {"g_plParmSet", 4, 0, STB_GLOBAL},  {"g_eDaughterType", 1, 0, STB_GLOBAL},
        {"g_cState", 1, 0, STB_LOCAL},      {"g_cIndex", 1, 0, STB_LOCAL},
        {"g_psSamples", 16, 0, STB_LOCAL},  {"g_pfnTSHandler", 4, 0, STB_LOCAL},
        {"g_ulState", 4, 0, STB_GLOBAL},    {"g_pucData", 4, 0, STB_GLOBAL},
        {"g_ulCount", 4, 0, STB_GLOBAL},    {"g_ulBaseAddr", 4, 0x68, STB_GLOBAL},
    };
    for (const Case& c : cases) {
        // Names the variable in a failure message, which would otherwise show bare numbers from
        // somewhere in the loop.
        SCOPED_TRACE(c.name);
        const elf::Symbol s = image().require(c.name);
        EXPECT_EQ(s.type, STT_OBJECT);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.binding, c.binding);
        EXPECT_EQ(initialValue(s), c.initial);
    }
}

TEST(DriverState, HandlersAndRegisterOperationsAreVisibleFunctions)
{
    // Global binding lets other object files link to these names; a static function would still
    // exist here but appear as STB_LOCAL.
    for (const char* name : {"TouchScreenIntHandler", "I2CIntHandler", "I2CMasterIntClear", "I2CMasterSlaveAddrSet",
                             "I2CMasterControl", "I2CMasterErr", "I2CMasterDataPut", "I2CMasterDataGet"}) {
        SCOPED_TRACE(name);
        const elf::Symbol s = image().require(name);
        EXPECT_EQ(s.type, STT_FUNC);
        EXPECT_EQ(s.binding, STB_GLOBAL);
    }
}

}  // namespace
