// The widget slots of the built image start out holding the image's own
// widget runtime, as read back from the image's initialised data.

#include <elf.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "elf_file.h"

namespace {

const elf::File& image()
{
    static const elf::File file(PANEL_APP_ELF);
    return file;
}

// The word that the data copy leaves at `address` in the data region.
uint32_t initialWord(uint32_t address)
{
    const std::optional<uint32_t> word = image().initialValue(address);
    if (!word) ADD_FAILURE() << "0x" << std::hex << address << " is not in the initialised data";
    return word.value_or(0);
}

TEST(WidgetSlots, EachStartsAtTheRamImplementationOfItsName)
{
    for (const char* slot :
         {"WidgetAdd", "WidgetRemove", "WidgetMessageSendPreOrder", "WidgetMessageSendPostOrder",
          "WidgetMessageQueueAdd", "WidgetMessageQueueProcess", "WidgetMessageQueueClear", "WidgetPointerMessage",
          "WidgetMutexInit", "WidgetMutexGet", "WidgetMutexPut", "RegisterNullWidgetMsgProc", "hmi_TurnTouchBeep",
          "WidgetMessageQueueProcessEx"}) {
        SCOPED_TRACE(slot);
        const elf::Symbol variable = image().require(slot);
        const elf::Symbol function = image().require(std::string("RAM_") + slot);
        EXPECT_EQ(variable.size, 4u);
        EXPECT_EQ(function.type, STT_FUNC);
        EXPECT_EQ(function.value & 1u, 1u) << "a Thumb address";
        EXPECT_EQ(initialWord(variable.value), function.value);
    }
}

}  // namespace
