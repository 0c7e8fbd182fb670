// The frames a page sends on its WebSocket (RFC 6455), read by the server
// itself so that each frame's header is checked before its payload is
// taken: a frame that declares more than the largest message a page sends
// ends the connection at once, as do unmasked frames, reserved bits,
// unknown opcodes and control frames that break the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace live {

// Close codes the server sends.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;
constexpr uint16_t kCloseTryLater = 1013;

// A control frame carries at most this much.
constexpr size_t kMaxControlPayload = 125;

class FrameReader {
public:
    struct Message {
        enum class Kind { Text, Binary, Ping, Pong, Close } kind;
        std::string payload;  // unmasked; a data message whole, its fragments joined
    };

    // `mostMessage`: the largest data message, in bytes, that is accepted.
    explicit FrameReader(size_t mostMessage) : most_(mostMessage) {}

    // Takes the next bytes from the page and appends the messages they
    // complete. False once the page broke the protocol: *why says how and
    // *code is the close code to send; nothing more is read then.
    bool feed(const uint8_t* data, size_t size, std::vector<Message>& out, std::string* why, uint16_t* code);

    // Bytes held for a frame not yet complete: never more than the largest
    // frame header and message.
    size_t held() const { return buffer_.size(); }

private:
    size_t most_;
    std::string buffer_;   // the start of the frame being received
    std::string message_;  // the fragments of a data message so far
    bool fragmented_ = false;
    Message::Kind kind_ = Message::Kind::Text;
    bool broken_ = false;
};

}  // namespace live
