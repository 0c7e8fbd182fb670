// The live view's messages: whatever a page sends, the command parser and
// the display update decoder refuse or accept it without a fault. Checked:
// an accepted command is no longer than the limit and its point lies on the
// display; a refusal says why; an accepted update leaves a whole display.
// The same bytes as WebSocket frames, fed in pieces whose sizes the first
// byte picks: the reader never holds more than a frame header and the
// largest message, every message it gives is within its limit, and once it
// refuses it gives a close code and reads nothing more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "live/protocol.h"
#include "live/websocket_frames.h"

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

    live::FrameReader reader(live::kMaxCommand);
    const size_t piece = size > 0 ? 1 + data[0] % 17 : 1;
    bool broken = false;
    for (size_t at = 0; at < size; at += piece) {
        std::vector<live::FrameReader::Message> messages;
        std::string frameWhy;
        uint16_t code = 0;
        const bool ok = reader.feed(data + at, std::min(piece, size - at), messages, &frameWhy, &code);
        FUZZ_CHECK(reader.held() <= 14 + live::kMaxCommand);
        for (const auto& m : messages) {
            using Kind = live::FrameReader::Message::Kind;
            const bool control = m.kind == Kind::Ping || m.kind == Kind::Pong || m.kind == Kind::Close;
            FUZZ_CHECK(m.payload.size() <= (control ? live::kMaxControlPayload : live::kMaxCommand));
        }
        if (broken) FUZZ_CHECK(!ok);
        if (!ok) {
            FUZZ_CHECK(code == live::kCloseProtocolError || code == live::kCloseTooBig);
            FUZZ_CHECK(!frameWhy.empty());
            broken = true;
        }
    }
    return 0;
}
