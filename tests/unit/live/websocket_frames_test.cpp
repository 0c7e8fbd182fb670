// The WebSocket frames a page sends, as the server reads them: split at any
// byte, joined from fragments, and refused at the header that breaks a rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/websocket_frames.h"

namespace {

using Message = live::FrameReader::Message;

// Builds a final or partial frame as a page sends it. The length is ORed into the second byte
// beside the mask bit, so the payload must stay at 125 bytes or fewer.
std::string masked(uint8_t first, const std::string& payload)
{
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    const char key[4] = {1, 2, 3, 4};
    out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
    return out;
}

TEST(WebSocketFrames, MessagesSplitAtAnyByteComeOutWhole)
{
    // Six frames make four messages: a text, a ping, the fragments "pr", "ess 1" and " 2" joined
    // into one text, and a binary message of exactly the 64 bytes allowed.
    const std::string stream = masked(0x81, "pause") + masked(0x89, "hi") + masked(0x01, "pr") +
                               masked(0x00, "ess 1") + masked(0x80, " 2") + masked(0x82, std::string(64, 'b'));
    // Every piece size from one byte to the whole stream is tried with a fresh reader, so a cut
    // falls inside headers, masks and payloads alike.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        live::FrameReader reader(64);
        std::vector<Message> out;
        std::string why;
        uint16_t code = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const std::string part = stream.substr(at, piece);
            ASSERT_TRUE(reader.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size(), out, &why, &code))
                << why;
            // The reader may hold at most one longest header, 2 + 8 + 4 bytes, and one largest
            // payload.
            EXPECT_LE(reader.held(), 14u + 64u);
        }
        ASSERT_EQ(out.size(), 4u) << piece;
        EXPECT_EQ(out[0].payload, "pause");
        EXPECT_EQ(out[1].kind, Message::Kind::Ping);
        EXPECT_EQ(out[2].payload, "press 1 2");
        EXPECT_EQ(out[3].kind, Message::Kind::Binary);
    }
}

TEST(WebSocketFrames, AHeaderDeclaringMoreThanTheLargestMessageIsRefusedBeforeItsPayload)
{
    const uint8_t header[] = {0x81, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0};  // 1 GiB, the mask not yet sent
    live::FrameReader reader(64);
    std::vector<Message> out;
    std::string why;
    uint16_t code = 0;
    // Ten of the header's fourteen bytes are there, so the reader still waits and reports no
    // error.
    EXPECT_TRUE(reader.feed(header, sizeof header, out, &why, &code));
    const uint8_t mask[] = {1, 2, 3, 4};
    // The mask completes the header, and the refusal comes at that point with no payload byte
    // sent.
    EXPECT_FALSE(reader.feed(mask, sizeof mask, out, &why, &code));
    EXPECT_EQ(code, live::kCloseTooBig);
    EXPECT_EQ(why, "message of more than 64 bytes");
    EXPECT_FALSE(reader.feed(mask, sizeof mask, out, &why, &code)) << "nothing more is read";
}

}  // namespace
