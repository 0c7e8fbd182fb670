// Binding of the service slots from a fake service table.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "panel/services.h"
#include "port.h"

namespace {

// Builds a fake resident firmware in memory and checks how the image binds its function pointers
// from it. boundSlots lists each slot with its table offset, kInitial keeps the values from before
// the first test, and FakeFirmware publishes a service table through g_portHost and logs the calls
// it gets. A test calls hmi_Init or one of the smaller entry points, then compares slots and
// logged calls with the fake's tables. The slots are globals shared by all tests, so the Binding
// fixture puts them back after each one.
struct SlotRef {
    const char* name;
    void* slot;  // address of a function-pointer variable
    uint32_t offset;
};

// The argument must be the function-pointer variable itself: its own name becomes the label in
// failure messages, and its address, not its value, is stored so that the slot can be both read
// and written later.
#define SLOT(name, offset) SlotRef{#name, reinterpret_cast<void*>(&name), offset}

// The order matters. The first 14 entries are the widget slots, and InitialSlots pairs them by
// index with the local runtime functions; kInitial is paired by index with the whole list.
const std::vector<SlotRef>& boundSlots()
{
    // A function-local static is built on first use, so the list is ready when kInitial asks for
    // it during static initialisation, before main.
    static const std::vector<SlotRef> slots = {
        SLOT(WidgetAdd, 0x1C), SLOT(WidgetRemove, 0x20), SLOT(WidgetMessageSendPreOrder, 0x24),
        SLOT(WidgetMessageSendPostOrder, 0x28), SLOT(WidgetMessageQueueAdd, 0x2C),
        SLOT(WidgetMessageQueueProcess, 0x30), SLOT(WidgetMessageQueueClear, 0x34),
        SLOT(WidgetPointerMessage, 0x38), SLOT(WidgetMutexInit, 0x3C), SLOT(WidgetMutexGet, 0x40),
        SLOT(WidgetMutexPut, 0x44), SLOT(RegisterNullWidgetMsgProc, 0x48), SLOT(hmi_TurnTouchBeep, 0x4C),
        SLOT(WidgetMessageQueueProcessEx, 0x50),
        SLOT(uart_Open, 0x88), SLOT(uart_Close, 0x8C), SLOT(uart_Send, 0x90), SLOT(uart_Recv, 0x94),
        SLOT(uart_SendCmd, 0x98), SLOT(uart_SetTimeOut, 0x9C), SLOT(uart_SetTerminator, 0xA0),
        SLOT(uart_EnableCheckSum, 0xA4), SLOT(uart_Write, 0xA8), SLOT(uart_Read, 0xAC),
        SLOT(uart_BinRead, 0xB0), SLOT(uart_BinWrite, 0xB4), SLOT(uart_BinSend, 0xB8),
        SLOT(uart_BinRecv, 0xBC), SLOT(uart_BinSendCmd, 0xC0), SLOT(uart_GetRxDataCount, 0x134),
        SLOT(ondo_WriteDO, 0xC4), SLOT(ondo_WriteDOBit, 0xC8), SLOT(ondo_ReadDO, 0xCC),
        SLOT(ondo_ReadDI, 0xD0), SLOT(ondo_ReadDIO, 0xD4), SLOT(ondo_ReadDILatch, 0xD8),
        SLOT(ondo_ClearDILatch, 0xDC), SLOT(ondo_ClearDIOLatch, 0xE0), SLOT(ondo_ReadDIOLatch, 0xE4),
        SLOT(ondo_ReadDICNT, 0xE8), SLOT(ondo_ClearDICNT, 0xEC), SLOT(ondo_WriteAO, 0xF0),
        SLOT(ondo_ReadAO, 0xF4), SLOT(ondo_ReadAI, 0xF8), SLOT(ondo_ReadAIHex, 0xFC),
        SLOT(ondo_ReadAIAll, 0x100), SLOT(ondo_ReadAIAllHex, 0x104), SLOT(ondo_ReadCNT, 0x108),
        SLOT(ondo_ClearCNT, 0x10C), SLOT(ondo_ReadCNTOverflow, 0x110), SLOT(ondo_GetLastError, 0x114),
        SLOT(ondo_SetLastError, 0x118), SLOT(ondo_ClearLastError, 0x11C),
        SLOT(hmi_UserFlashErase, 0x128), SLOT(hmi_UserFlashRead, 0x12C), SLOT(hmi_UserFlashWrite, 0x130),
    };
    return slots;
}

// The slots have many different function-pointer types. Copying the bytes reads any of them
// without naming its type, as long as a function pointer is as wide as uintptr_t.
uintptr_t slotValue(const SlotRef& ref)
{
    uintptr_t value;
    std::memcpy(&value, ref.slot, sizeof value);
    return value;
}

void setSlotValue(const SlotRef& ref, uintptr_t value) { std::memcpy(ref.slot, &value, sizeof value); }

// Yields the code address a function name or function pointer refers to, not the address of the
// pointer variable. Passing hmi_DrawImage therefore gives its current target.
template <typename F>
uintptr_t address(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// Slot values as the data copy leaves them, taken before any test runs.
struct Initial {
    std::vector<uintptr_t> slots;
    // Kept apart from the list because hmi_DrawImage is bound from the display table, so it has no
    // service offset of its own.
    uintptr_t drawImage;
    Initial()
    {
        for (const SlotRef& ref : boundSlots()) slots.push_back(slotValue(ref));
        drawImage = address(hmi_DrawImage);
    }
};
const Initial kInitial;

// A resident firmware whose service entries record what the image does.
struct FakeFirmware {
    // The service entries are plain functions without an object argument, so they find the fake to
    // log into through this pointer. The fake constructed last is the current one, and destroying
    // any fake leaves none.
    static inline FakeFirmware* current = nullptr;

    // One element for each 4-byte offset up to 0x134, the highest offset in boundSlots. Offset / 4
    // is the index whatever the width of uintptr_t on the host: 0x134 / 4 = 77, the last of 78
    // elements.
    std::array<uintptr_t, 0x138 / 4> table{};
    std::array<uintptr_t, 0x24 / 4> display{};
    std::array<DisplayDriver, 4> records{};
    std::vector<std::string> calls;
    uint32_t led[3] = {};

    FakeFirmware()
    {
        current = this;
        // Every entry the image only binds holds a value naming its offset;
        // a few are null, which the binding must store unchanged.
        for (uint32_t offset = 0; offset < table.size() * 4; offset += 4)
            table[offset / 4] = (offset % 0x30 == 0x08) ? 0 : 0xA5000000u + offset;
        // The entries that the image calls or follows during these tests need real targets, so
        // they replace the filler and have to be set after the loop above.
        table[SVC_PANEL_LED / 4] = address(&FakeFirmware::ledEntry);
        table[SVC_DISPLAY_TABLE / 4] = reinterpret_cast<uintptr_t>(display.data());
        table[SVC_REGISTER_ROOT / 4] = address(&FakeFirmware::registerRoot);
        table[SVC_BEEP / 4] = address(&FakeFirmware::beepEntry);
        // An init entry takes no argument, so each display type gets its own instantiation, which
        // has its number built in and can log it.
        void (*inits[4])() = {&displayInit<0>, &displayInit<1>, &displayInit<2>, &displayInit<3>};
        for (uint32_t t = 0; t < 4; ++t) {
            records[t] = DisplayDriver{};
            // Each record differs in every field set here, so a copy of the wrong one is noticed:
            // type 2 has Size 42, Width 300 and Height 30. Size is never 0, which lets displayInit
            // tell a copied record from a cleared one.
            records[t].Size = 40 + t;
            records[t].Width = static_cast<uint16_t>(100 * (t + 1));
            records[t].Height = static_cast<uint16_t>(10 * (t + 1));
            // Each type owns two neighbouring words, the init entry and then the record's address.
            // Type 3 uses words 6 and 7 of the nine.
            display[(8 * t) / 4] = address(inits[t]);
            display[(8 * t + 4) / 4] = reinterpret_cast<uintptr_t>(&records[t]);
        }
        // A marker that is only compared, never called.
        display[SVC_DISPLAY_IMAGE_DRAW / 4] = 0xD0A00020u;
        g_portHost.serviceTable = table.data();
    }
    ~FakeFirmware()
    {
        g_portHost.serviceTable = nullptr;
        current = nullptr;
    }

    template <int T>
    static void displayInit()
    {
        // The record is copied only after the init entry has returned.
        current->calls.push_back("init " + std::to_string(T) +
                                 (g_sDisplayDriverROM.Size == 0 ? "" : " (record already copied)"));
    }
    static void registerRoot(Widget* root)
    {
        // Samples the first and the last widget slot. If either has left the local runtime by now,
        // the log entry gets a suffix and no longer matches the expected text.
        const bool slotsUnbound = WidgetAdd == RAM_WidgetAdd && WidgetMessageQueueProcessEx == RAM_WidgetMessageQueueProcessEx;
        current->calls.push_back(std::string("register ") + (root == &g_sRoot ? "g_sRoot" : "other") +
                                 (slotsUnbound ? "" : " (after binding)"));
    }
    static void ledEntry(uint32_t device, uint32_t index, uint32_t state)
    {
        current->calls.push_back("led");
        current->led[0] = device;
        current->led[1] = index;
        current->led[2] = state;
    }
    static void beepEntry() { current->calls.push_back("beep"); }
};

class Binding : public ::testing::Test {
protected:
    // Runs while the firmware member still exists. Without the restore, the next test would start
    // with slots bound to this fake's values, and registerRoot would report a registration after
    // binding.
    void TearDown() override
    {
        const auto& slots = boundSlots();
        for (size_t i = 0; i < slots.size(); ++i) setSlotValue(slots[i], kInitial.slots[i]);
        hmi_DrawImage = reinterpret_cast<tImageDrawFn>(kInitial.drawImage);
        g_sDisplayDriverROM = DisplayDriver{};
    }
    FakeFirmware firmware;
};

bool sameRecord(const DisplayDriver& a, const DisplayDriver& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Checks the snapshot rather than the live slots, so the result does not depend on which tests ran
// before.
TEST(InitialSlots, WidgetSlotsReachTheLocalRuntimeAndServiceSlotsAreNull)
{
    const std::vector<uintptr_t> local = {
        address(RAM_WidgetAdd), address(RAM_WidgetRemove), address(RAM_WidgetMessageSendPreOrder),
        address(RAM_WidgetMessageSendPostOrder), address(RAM_WidgetMessageQueueAdd),
        address(RAM_WidgetMessageQueueProcess), address(RAM_WidgetMessageQueueClear),
        address(RAM_WidgetPointerMessage), address(RAM_WidgetMutexInit), address(RAM_WidgetMutexGet),
        address(RAM_WidgetMutexPut), address(RAM_RegisterNullWidgetMsgProc), address(RAM_hmi_TurnTouchBeep),
        address(RAM_WidgetMessageQueueProcessEx)};
    const auto& slots = boundSlots();
    for (size_t i = 0; i < slots.size(); ++i) {
        // Indexes 0 to 13 are widget slots with a local counterpart; from uart_Open onwards a slot
        // has to be null.
        const uintptr_t expected = i < local.size() ? local[i] : 0;
        EXPECT_EQ(kInitial.slots[i], expected) << slots[i].name;
    }
    EXPECT_EQ(kInitial.drawImage, address(GrImageDraw));
}

TEST(InitialSlots, RootWidgetIsAnEmptyBaseRecord)
{
    EXPECT_EQ(g_sRoot.Size, sizeof(Widget));
    EXPECT_EQ(g_sRoot.Parent, nullptr);
    EXPECT_EQ(g_sRoot.Next, nullptr);
    EXPECT_EQ(g_sRoot.Display, nullptr);
    // The OR of the four coordinates is 0 only if each of them is 0.
    EXPECT_EQ(g_sRoot.Position.XMin | g_sRoot.Position.YMin | g_sRoot.Position.XMax | g_sRoot.Position.YMax, 0);
    EXPECT_EQ(g_sRoot.MsgProc, WidgetDefaultMsgProc);
}

// The expected value is read from the fake's table, so null entries are covered too:
// WidgetPointerMessage has to end up null instead of keeping its local function.
TEST_F(Binding, EverySlotTakesTheEntryAtItsOwnOffset)
{
    hmi_Init(1);
    for (const SlotRef& ref : boundSlots())
        EXPECT_EQ(slotValue(ref), firmware.table[ref.offset / 4]) << ref.name << " at 0x" << std::hex << ref.offset;
    EXPECT_EQ(address(hmi_DrawImage), firmware.display[SVC_DISPLAY_IMAGE_DRAW / 4]);
}

// The whole log is compared, which fixes the order, rules out further logged calls and, through
// the missing suffixes, shows that neither step came too late.
TEST_F(Binding, DisplayInitRunsBeforeTheRecordCopyAndRootRegistrationBeforeWidgetSlots)
{
    hmi_Init(1);
    EXPECT_EQ(firmware.calls, (std::vector<std::string>{"init 1", "register g_sRoot"}));
}

TEST_F(Binding, DisplayTypeSelectsItsRecordOrNone)
{
    struct Case {
        int32_t type;
        int expectedRecord;  // -1: none bound
    };
    // Types 4 and -1 lie just outside the four records. They run no init entry and leave the
    // record cleared, yet the image draw function is still bound.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, -1}, Case{-1, -1}}) {
        SCOPED_TRACE(c.type);
        // Each case starts from cleared state; otherwise the record or draw function bound by the
        // previous type could satisfy the checks.
        g_sDisplayDriverROM = DisplayDriver{};
        hmi_DrawImage = nullptr;
        firmware.calls.clear();
        hmi_Display_Init(c.type);
        if (c.expectedRecord < 0) {
            EXPECT_TRUE(sameRecord(g_sDisplayDriverROM, DisplayDriver{}));
            EXPECT_TRUE(firmware.calls.empty());
        } else {
            EXPECT_TRUE(sameRecord(g_sDisplayDriverROM, firmware.records[c.expectedRecord]));
            EXPECT_EQ(firmware.calls, std::vector<std::string>{"init " + std::to_string(c.expectedRecord)});
        }
        EXPECT_EQ(address(hmi_DrawImage), firmware.display[SVC_DISPLAY_IMAGE_DRAW / 4]);
    }
}

TEST_F(Binding, ServiceTableAddressIsReadAfreshAtEachUse)
{
    hmi_ShowPanelLed(1);
    FakeFirmware other;  // moves the table
    hmi_Beep();
    EXPECT_EQ(firmware.calls, std::vector<std::string>{"led"});
    EXPECT_EQ(other.calls, std::vector<std::string>{"beep"});
}

TEST_F(Binding, PanelLedPassesDeviceIndexAndState)
{
    for (const int32_t state : {0, 1}) {
        hmi_ShowPanelLed(state);
        EXPECT_EQ(firmware.led[0], 0x10000u);
        EXPECT_EQ(firmware.led[1], 0u);
        EXPECT_EQ(firmware.led[2], static_cast<uint32_t>(state));
    }
}

TEST_F(Binding, BeepCallsTheBeeperEntry)
{
    hmi_Beep();
    EXPECT_EQ(firmware.calls, std::vector<std::string>{"beep"});
}

}  // namespace
