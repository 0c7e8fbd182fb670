// Start-up of the real image in the emulated panel: the reset entry, main,
// the fault handlers and the service binding.

#include <gtest/gtest.h>


#include <optional>
#include <string>
#include <vector>

#include "panel.h"

namespace {

// Runs the firmware image from its reset entry in a panel that the fixture builds afresh for each
// test. Breakpoint callbacks record registers or memory while boot(), or a call into the image, is
// under way, and the expectations read those records once it has returned. A breakpoint therefore
// has to be set before the run it is to observe. The later tests boot first and then reset again,
// raise an interrupt or call single functions, and compare the image's variables with the tables
// that the resident side serves.
constexpr uint8_t kUntouched = 0xA5;

class Boot : public ::testing::Test {
protected:
    sim::Panel panel{PANEL_APP_ELF};
    sim::Machine& m = panel.machine();

    // Copies the half-open range [from, to). `to` must not lie below `from`: the unsigned
    // difference would wrap to a huge size.
    std::vector<uint8_t> memory(uint32_t from, uint32_t to)
    {
        std::vector<uint8_t> bytes(to - from);
        m.read(from, bytes.data(), bytes.size());
        return bytes;
    }
    // The data region as it stands when main is entered.
    std::vector<uint8_t> dataAtMain;
    // Only arms the breakpoint; the copy is made when main is reached. Each further arrival at
    // main overwrites it, so the last pass is the one compared.
    void snapshotDataAtMain()
    {
        m.addBreakpoint(panel.symbol("main"), [this] {
            dataAtMain = memory(sim::kDataBase, panel.symbol("_edata"));
        });
    }
};

TEST_F(Boot, ResetISRCopiesTheDataUpToEdataAndTouchesNothingBeyond)
{
    // The whole region is filled before the boot, so a byte that ResetISR fails to copy, or one it
    // writes past _edata, differs from what is expected below.
    const std::vector<uint8_t> pattern(sim::kDataSize, kUntouched);
    m.write(sim::kDataBase, pattern.data(), pattern.size());
    const uint32_t edata = panel.symbol("_edata");
    ASSERT_EQ(panel.symbol("_bss"), panel.symbol("_ebss")) << "the zero-fill region is empty";
    ASSERT_EQ(panel.symbol("_bss"), edata);
    snapshotDataAtMain();

    panel.boot();

    EXPECT_EQ(dataAtMain, panel.initialData()) << "the data region at main is the load copy";
    // Read after boot() has returned, so this covers what main and its callees wrote as well as
    // the copy.
    const std::vector<uint8_t> beyond = memory(edata, sim::kDataBase + sim::kDataSize);
    EXPECT_EQ(beyond, std::vector<uint8_t>(beyond.size(), kUntouched))
        << "the guard words from _edata on (and the empty zero-fill region) are untouched";
}

TEST_F(Boot, ResetISRReturnsToItsCallerWithMainHavingReturnedZero)
{
    std::optional<uint32_t> calledFrom;
    std::optional<uint32_t> mainResult;
    // The second word of the vector table is the reset entry. At its first instruction no call has
    // been made yet, so lr still holds the address that boot() passed.
    m.addBreakpoint(m.read32(sim::kCodeBase + 4), [&] { calledFrom = m.reg(sim::CpuReg::Lr); });
    m.addBreakpoint(panel.symbol("main"), [&] {
        const uint32_t returnAddress = m.reg(sim::CpuReg::Lr);
        // main's return address is known only once main is entered, so the second breakpoint is
        // set from within the first. It stops right after the return, before ResetISR can
        // overwrite r0. The address is captured by value because the outer callback's local is
        // gone by then.
        m.addBreakpoint(returnAddress, [&, returnAddress] {
            mainResult = m.reg(sim::CpuReg::R0);
            m.removeBreakpoint(returnAddress);
        });
    });
    const uint32_t spBefore = m.reg(sim::CpuReg::Sp);

    panel.boot();  // returns only once the CPU reaches the return address it passed

    ASSERT_TRUE(calledFrom.has_value());
    // Bit 0 of a return address in lr marks Thumb state; it is not part of the address.
    EXPECT_EQ(*calledFrom, sim::kHostReturn | 1);
    ASSERT_TRUE(mainResult.has_value()) << "main returned into ResetISR";
    EXPECT_EQ(*mainResult, 0u);
    EXPECT_EQ(m.reg(sim::CpuReg::Sp), spBefore);
}

TEST_F(Boot, MainBindsTheSlotsThenSwitchesTheLedOnThenEntersFrameZero)
{
    struct Entry {
        const char* function;
        bool takesArgument;
    };
    std::vector<std::string> entered;
    // The callback takes its own copy of `e`, since the loop variable no longer exists when boot()
    // reaches the function.
    for (const Entry e : {Entry{"hmi_Init", true}, Entry{"hmi_ShowPanelLed", true}, Entry{"_frame0", false}})
        m.addBreakpoint(panel.symbol(e.function), [&, e] {
            // The first argument is in r0 on entry. For _frame0 the register holds only a
            // leftover, so it is left out of the record.
            const std::string argument = e.takesArgument ? std::to_string(m.reg(sim::CpuReg::R0)) : "";
            entered.push_back(std::string(e.function) + "(" + argument + ")");
        });

    panel.boot();

    // Comparing the whole list also catches a function entered twice or out of turn.
    EXPECT_EQ(entered, (std::vector<std::string>{"hmi_Init(1)", "hmi_ShowPanelLed(1)", "_frame0()"}));
}

TEST_F(Boot, ASecondResetISRGivesEveryVariableItsInitialValueAgain)
{
    panel.boot();
    panel.runFor(50 * sim::kNsPerMs);
    // Without a changed variable the final comparison would hold even if the second reset copied
    // nothing.
    ASSERT_NE(memory(sim::kDataBase, panel.symbol("_edata")), panel.initialData())
        << "the first run changed some variables";

    // No tick between the copy and main, so that the snapshot is the copy's alone.
    m.startSysTick(0);
    // Armed after the first boot, so the snapshot can only come from the second pass through main.
    snapshotDataAtMain();
    panel.call("ResetISR");

    EXPECT_EQ(dataAtMain, panel.initialData());
}

TEST_F(Boot, ExternalInterruptZeroLeavesTheCpuLoopingInIntDefaultHandler)
{
    panel.boot();
    m.raiseInterrupt(0);
    try {
        panel.runFor(100 * sim::kNsPerMs);
        FAIL() << "the run went on";
    } catch (const sim::Fatal& f) {
        EXPECT_EQ(f.kind, sim::Fatal::Kind::StuckInHandler) << f.what();
        EXPECT_EQ(f.function, "IntDefaultHandler") << f.what();
        EXPECT_NE(std::string(f.what()).find("external interrupt 0"), std::string::npos) << f.what();
    }
    // The exception leaves the machine as it stood, so its registers can still be read. The symbol
    // carries the Thumb bit, which pc does not.
    EXPECT_EQ(m.reg(sim::CpuReg::Pc), panel.symbol("IntDefaultHandler") & ~1u);
    ASSERT_FALSE(m.activeExceptions().empty());
    EXPECT_EQ(m.activeExceptions().back(), sim::EXC_EXTERNAL_0 + 0);
}

// Every service slot and the table offset it is bound from.
const std::vector<std::pair<const char*, uint32_t>> kSlots = {
    {"WidgetAdd", 0x1C},
    {"WidgetRemove", 0x20},
    {"WidgetMessageSendPreOrder", 0x24},
    {"WidgetMessageSendPostOrder", 0x28},
    {"WidgetMessageQueueAdd", 0x2C},
    {"WidgetMessageQueueProcess", 0x30},
    {"WidgetMessageQueueClear", 0x34},
    {"WidgetPointerMessage", 0x38},
    {"WidgetMutexInit", 0x3C},
    {"WidgetMutexGet", 0x40},
    {"WidgetMutexPut", 0x44},
    {"RegisterNullWidgetMsgProc", 0x48},
    {"hmi_TurnTouchBeep", 0x4C},
    {"WidgetMessageQueueProcessEx", 0x50},
    {"uart_Open", 0x88},
    {"uart_Close", 0x8C},
    {"uart_Send", 0x90},
    {"uart_Recv", 0x94},
    {"uart_SendCmd", 0x98},
    {"uart_SetTimeOut", 0x9C},
    {"uart_SetTerminator", 0xA0},
    {"uart_EnableCheckSum", 0xA4},
    {"uart_Write", 0xA8},
    {"uart_Read", 0xAC},
    {"uart_BinRead", 0xB0},
    {"uart_BinWrite", 0xB4},
    {"uart_BinSend", 0xB8},
    {"uart_BinRecv", 0xBC},
    {"uart_BinSendCmd", 0xC0},
    {"uart_GetRxDataCount", 0x134},
    {"ondo_WriteDO", 0xC4},
    {"ondo_WriteDOBit", 0xC8},
    {"ondo_ReadDO", 0xCC},
    {"ondo_ReadDI", 0xD0},
    {"ondo_ReadDIO", 0xD4},
    {"ondo_ReadDILatch", 0xD8},
    {"ondo_ClearDILatch", 0xDC},
    {"ondo_ClearDIOLatch", 0xE0},
    {"ondo_ReadDIOLatch", 0xE4},
    {"ondo_ReadDICNT", 0xE8},
    {"ondo_ClearDICNT", 0xEC},
    {"ondo_WriteAO", 0xF0},
    {"ondo_ReadAO", 0xF4},
    {"ondo_ReadAI", 0xF8},
    {"ondo_ReadAIHex", 0xFC},
    {"ondo_ReadAIAll", 0x100},
    {"ondo_ReadAIAllHex", 0x104},
    {"ondo_ReadCNT", 0x108},
    {"ondo_ClearCNT", 0x10C},
    {"ondo_ReadCNTOverflow", 0x110},
    {"ondo_GetLastError", 0x114},
    {"ondo_SetLastError", 0x118},
    {"ondo_ClearLastError", 0x11C},
    {"hmi_UserFlashErase", 0x128},
    {"hmi_UserFlashRead", 0x12C},
    {"hmi_UserFlashWrite", 0x130},
};

TEST_F(Boot, AfterHmiInitEverySlotHoldsItsTableEntryAndTheDriverRecordIsTypeOne)
{
    panel.boot();
    panel.call("hmi_Init", {1});

    for (const auto& [slot, offset] : kSlots) {
        // The first check alone would pass if slot and table entry were both null; the second
        // rules that out.
        EXPECT_EQ(panel.read32(slot), panel.resident().entry(offset)) << slot;
        EXPECT_NE(panel.read32(slot), 0u) << slot << " is bound to a served entry";
    }
    const uint32_t displayTable = panel.resident().entry(0x10);
    EXPECT_EQ(panel.read32("hmi_DrawImage"), m.read32(displayTable + 0x20));

    const uint32_t record = panel.resident().driverRecord(1);
    // Each display type takes 8 bytes in this table, with the record's address in the second word:
    // for type 1 that is 8 * 1 + 4 = 12.
    EXPECT_EQ(m.read32(displayTable + 8 * 1 + 4), record);
    EXPECT_EQ(panel.readBytes("g_sDisplayDriverROM"), memory(record, record + 40));
    EXPECT_EQ(panel.read16("g_sDisplayDriverROM", 8), 320);
    EXPECT_EQ(panel.read16("g_sDisplayDriverROM", 10), 240);
}

// Called from code in the engine, a drawing entry returns nothing and
// leaves r0 as its caller had it (DriverData); TranslateColour returns the
// native colour.
TEST_F(Boot, DrawingEntriesLeaveR0AndTranslateColourReturnsTheNativeColour)
{
    panel.boot();
    panel.call("hmi_Init", {1});
    // Free code beyond the image: ldr.w ip, [sp]; push {r4, lr}; blx ip; pop {r4, pc}
    // (the entry is the fifth argument).
    const uint32_t via = sim::kCodeBase + sim::kCodeSize - 0x100;
    // The load has to come before the push, which would move sp away from the fifth argument.
    // Nothing here touches r0, so m.call() returns what the entry left in it.
    const uint16_t code[] = {0xF8DD, 0xC000, 0xB510, 0x47E0, 0xBD10};
    m.write(via, code, sizeof code);
    const uint32_t record = panel.resident().driverRecord(1);
    const uint32_t drawPixel = m.read32(record + 12);
    const uint32_t translate = m.read32(record + 32);
    EXPECT_EQ(m.call(via, {record, 5, 6, 0xF800, drawPixel}), record);
    EXPECT_EQ(panel.resident().display(1).pixel(5, 6), 0xF800);
    // Full green in 24 bits fills the six green bits of a 5-6-5 colour: 0x3F << 5 = 0x07E0.
    EXPECT_EQ(m.call(via, {record, 0x00FF00, 0, 0, translate}), 0x07E0u);
}

}  // namespace
