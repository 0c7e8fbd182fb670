// The built image and the entry module's object, read back from their files.

#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "elf_file.h"

namespace {

constexpr uint32_t kCodeBase = 0x60000000;
constexpr uint32_t kDataBase = 0x60800000;
constexpr uint32_t kVectorWords = 71;

const elf::File& image()
{
    static const elf::File file(PANEL_APP_ELF);
    return file;
}

// The entry module before linking. Undefined names, common symbols and per-function sections can
// still be seen here, while the linked image has them resolved or merged.
const elf::File& mainObject()
{
    static const elf::File file(PANEL_MAIN_OBJECT);
    return file;
}

// For a linker-defined name such as _etext the symbol's value is itself the address, so nothing is
// read from memory. For a Thumb function the value has bit 0 set.
uint32_t sym(const std::string& name) { return image().require(name).value; }

// Word 33, for example, is read at 0x60000000 + 33 * 4 = 0x60000084. If the image holds no data
// there, the result 0xDEADBEEF is odd and would pass the Thumb check, but it still fails the
// comparison with the handler's address or with zero.
uint32_t vectorWord(uint32_t index) { return image().initialValue(kCodeBase + index * 4).value_or(0xDEADBEEF); }

TEST(ImageLayout, IsAnArmExecutableEnteredAtResetISR)
{
    EXPECT_EQ(image().type(), ET_EXEC);
    EXPECT_EQ(image().machine(), EM_ARM);
    EXPECT_EQ(image().entry(), sym("ResetISR"));
}

TEST(ImageLayout, RegionBoundsAreFixed)
{
    EXPECT_EQ(sym("_text"), kCodeBase);
    EXPECT_EQ(sym("_data"), kDataBase);
    // With equal bounds, startup has nothing to clear. The sections test below backs this up by
    // rejecting any non-empty NOBITS section.
    EXPECT_EQ(sym("_bss"), sym("_ebss")) << "the zero-fill region must be empty";
    // Together with the aligned _etext, this lets a copy in whole words end exactly at _edata.
    EXPECT_EQ((sym("_edata") - sym("_data")) % 4, 0u) << "data size must be a multiple of 4";
    EXPECT_EQ(sym("_etext") % 4, 0u);
}

TEST(ImageLayout, VectorTableComesFirstAndHasItsSeventyOneWords)
{
    const elf::Section* vectors = image().section(".isr_vector");
    ASSERT_NE(vectors, nullptr);
    EXPECT_EQ(vectors->address, kCodeBase);
    EXPECT_EQ(vectors->size, kVectorWords * 4);
    EXPECT_EQ(sym("g_pfnVectors"), kCodeBase);
    EXPECT_EQ(image().require("g_pfnVectors").size, kVectorWords * 4);
}

TEST(ImageLayout, VectorWordsNameTheirHandlers)
{
    const elf::Symbol stack = image().require("pulStack");
    EXPECT_EQ(stack.size, 4096u);
    EXPECT_GE(stack.value, kDataBase);
    // The end is exclusive, so a stack that finishes exactly at _edata is still inside the region.
    EXPECT_LE(stack.value + stack.size, sym("_edata"));
    // The stack grows downward from one past its last byte, and the processor loads this word into
    // the stack pointer at reset.
    EXPECT_EQ(vectorWord(0), stack.value + 4096) << "word 0 is the top of pulStack";
    EXPECT_EQ(vectorWord(0) % 8, 0u) << "the initial stack pointer is 8-byte aligned";

    // The index is the exception number: external interrupts start at 16, so word 24 is interrupt
    // 8 and word 33 is interrupt 17.
    const std::map<uint32_t, std::string> named = {{1, "ResetISR"},           {2, "NmiSR"},
                                                   {3, "FaultISR"},           {15, "SysTickIntHandler"},
                                                   {24, "I2CIntHandler"},     {33, "TouchScreenIntHandler"}};
    // Words in neither list, such as 11, 12 and 14, must hold the default handler.
    const std::set<uint32_t> reserved = {7, 8, 9, 10, 13};
    const uint32_t fallback = sym("IntDefaultHandler");
    for (uint32_t word = 1; word < kVectorWords; ++word) {
        SCOPED_TRACE("vector word " + std::to_string(word));
        const uint32_t value = vectorWord(word);
        if (reserved.count(word) != 0) {
            EXPECT_EQ(value, 0u);
            // A reserved word is zero and would fail the Thumb bit check below.
            continue;
        }
        EXPECT_EQ(value & 1u, 1u) << "handler words are Thumb addresses";
        const auto it = named.find(word);
        if (it != named.end())
            EXPECT_EQ(value, sym(it->second)) << it->second;
        else
            EXPECT_EQ(value, fallback) << "IntDefaultHandler";
    }
}

TEST(ImageLayout, HandlersPrivateToStartupAreLocal)
{
    for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler", "pulStack"})
        EXPECT_EQ(image().require(name).binding, STB_LOCAL) << name;
    for (const char* name : {"ResetISR", "main", "SysTickIntHandler", "g_pfnVectors", "zero_loop"})
        EXPECT_EQ(image().require(name).binding, STB_GLOBAL) << name;
}

TEST(ImageLayout, DataLoadCopyFollowsTheCodeDirectly)
{
    const elf::Section* data = image().section(".data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->address, kDataBase);
    EXPECT_EQ(data->type, static_cast<uint32_t>(SHT_PROGBITS)) << "every variable has a load copy";
    EXPECT_EQ(data->address + data->size, sym("_edata"));

    // Without this flag the loop would pass silently when no segment matches.
    bool found = false;
    for (const elf::Segment& seg : image().segments()) {
        // The virtual address is where the variables live at run time; the physical address is
        // where their initial values are stored.
        if (seg.type != PT_LOAD || seg.virtualAddress != kDataBase) continue;
        found = true;
        EXPECT_EQ(seg.physicalAddress, sym("_etext")) << "load copy at _etext";
        // A larger memory size would mean a tail that the loader has to zero.
        EXPECT_EQ(seg.fileSize, seg.memorySize);
    }
    EXPECT_TRUE(found) << "no loadable segment at the data region";

    // The raw image is the code region and the load copy back to back.
    EXPECT_EQ(std::filesystem::file_size(PANEL_APP_BIN), (sym("_etext") - kCodeBase) + data->size);
}

TEST(ImageLayout, NoAllocatableSectionLiesOutsideTheTwoRegions)
{
    const uint32_t etext = sym("_etext");
    const uint32_t edata = sym("_edata");
    for (const elf::Section& s : image().sections()) {
        // Empty sections take up no memory, so their address and type don't matter. This lets an
        // empty .bss through.
        if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) continue;
        const bool inCode = s.address >= kCodeBase && s.address + s.size <= etext;
        const bool inData = s.address >= kDataBase && s.address + s.size <= edata;
        EXPECT_TRUE(inCode || inData) << s.name << " at 0x" << std::hex << s.address;
        EXPECT_NE(s.type, static_cast<uint32_t>(SHT_NOBITS)) << s.name << " would need zero-filling";
        EXPECT_TRUE(s.name.find("init_array") == std::string::npos && s.name.find("ctors") == std::string::npos)
            << s.name << ": nothing may need static constructors";
    }
}

TEST(MainObject, IsRelocatableWithEachFunctionInASectionOfItsOwn)
{
    EXPECT_EQ(mainObject().type(), ET_REL);
    EXPECT_EQ(mainObject().machine(), EM_ARM);
    const elf::Symbol main = mainObject().require("main");
    const elf::Symbol tick = mainObject().require("SysTickIntHandler");
    EXPECT_EQ(main.type, STT_FUNC);
    EXPECT_EQ(tick.type, STT_FUNC);
    EXPECT_NE(main.section, tick.section);
    const auto& sections = mainObject().sections();
    // Special indexes such as SHN_COMMON lie beyond the section table, so this must hold before
    // sections is indexed below.
    ASSERT_LT(std::max(main.section, tick.section), sections.size());
    for (const elf::Symbol& f : {main, tick}) {
        const elf::Section& s = sections[f.section];
        EXPECT_NE(s.flags & SHF_EXECINSTR, 0u) << s.name;
        // Equal sizes leave no room in the section for a second function.
        EXPECT_EQ(s.size, f.size) << f.name << " alone in " << s.name;
        // Linked unchanged: the image holds a function of the same size.
        EXPECT_EQ(image().require(f.name).size, f.size) << f.name;
    }
}

// Returns an empty string if the file can't be opened, so callers must check for that.
std::string fileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageFile, DebugInformationLeavesTheImageByteForByteAsItIs)
{
    const std::string withDebug = fileBytes(PANEL_APP_BIN);
    const std::string without = fileBytes(PANEL_APP_NODEBUG_BIN);
    // Two unreadable files would otherwise compare equal.
    ASSERT_FALSE(withDebug.empty());
    // Comparing inside EXPECT_TRUE makes a mismatch report the two sizes rather than dump both
    // binaries.
    EXPECT_TRUE(withDebug == without) << withDebug.size() << " bytes with -g, " << without.size() << " without";
    // Guards against a comparison of two builds that both lack debug information.
    EXPECT_NE(image().section(".debug_info"), nullptr) << "the ELF carries the debug information";
}

TEST(MainObject, RefersToItsFourOutsideNamesAndCarriesThreeCommonSlots)
{
    std::set<std::string> undefined;
    std::set<std::string> common;
    for (const elf::Symbol& s : mainObject().symbols()) {
        // The symbol table begins with a nameless null entry that is undefined and local; the
        // binding check keeps it out of the set.
        if (s.section == SHN_UNDEF && s.binding != STB_LOCAL) undefined.insert(s.name);
        // A common symbol is an uninitialised global with no section yet; the linker gives it
        // storage or merges it with a definition elsewhere.
        if (s.section == SHN_COMMON) {
            common.insert(s.name);
            EXPECT_EQ(s.size, 4u) << s.name;
        }
    }
    EXPECT_EQ(undefined, (std::set<std::string>{"hmi_Init", "hmi_ShowPanelLed", "_frame0", "hmi_TimerTrigger"}));
    EXPECT_EQ(common, (std::set<std::string>{"uart_SetTimeOut", "uart_SetTerminator", "uart_EnableCheckSum"}));

    // The link merged each with the image's one definition in the data region.
    for (const std::string& name : common) {
        const elf::Symbol s = image().require(name);
        EXPECT_EQ(s.size, 4u) << name;
        EXPECT_GE(s.value, kDataBase) << name;
        EXPECT_LT(s.value, sym("_edata")) << name;
    }
}

}  // namespace
