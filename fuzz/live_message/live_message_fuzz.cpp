// The live view's messages: whatever a page sends, the command parser and
// the display update decoder refuse or accept it without a fault. Checked:
// an accepted command is no longer than the limit and its point lies on the
// display; a refusal says why; an accepted update leaves a whole display.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "live/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (const auto command = live::parseCommand(text, 320, 240, &why)) {
        FUZZ_CHECK(size <= live::kMaxCommand);
        if (command->kind == live::Command::Kind::Press)
            FUZZ_CHECK(command->x >= 0 && command->x < 320 && command->y >= 0 && command->y < 240);
    } else {
        FUZZ_CHECK(!why.empty());
    }

    int width = 320, height = 240;
    std::vector<uint16_t> pixels(320 * 240);
    if (live::applyUpdate({data, size}, width, height, pixels))
        FUZZ_CHECK(pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height));
    return 0;
}
