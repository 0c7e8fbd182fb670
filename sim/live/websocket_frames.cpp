/*
 * Turns a byte stream, in whatever pieces it arrives, into whole messages. Each pass of feed
 * gathers a header, checks it, and only then gathers the payload, unmasks it and hands the result
 * on. A frame cut short stays in buffer_, and the next call decodes its header again from there.
 * Data fragments collect in message_ until the final one, and the first failure leaves the reader
 * broken for good.
 */
#include "websocket_frames.h"

#include <algorithm>

namespace live {

bool FrameReader::feed(const uint8_t* data, size_t size, std::vector<Message>& out, std::string* why, uint16_t* code)
{
    const auto fail = [&](uint16_t c, const std::string& text) {
        broken_ = true;
        buffer_.clear();
        message_.clear();
        *code = c;
        *why = text;
        return false;
    };
    if (broken_) return fail(kCloseProtocolError, "the connection is closed");
    size_t taken = 0;
    // Fills the frame under way up to `n` bytes from the input; false when
    // the input ran out first. Only what the frame needs is held: its
    // header, then the payload that the header has bounded.
    const auto fill = [&](size_t n) {
        // `n` counts from the start of the frame, so bytes held from earlier calls count towards
        // it.
        if (buffer_.size() < n) {
            const size_t more = std::min(size - taken, n - buffer_.size());
            buffer_.append(reinterpret_cast<const char*>(data) + taken, more);
            taken += more;
        }
        return buffer_.size() >= n;
    };
    for (;;) {
        if (!fill(2)) return true;
        const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
        const bool fin = (b[0] & 0x80) != 0;
        const unsigned opcode = b[0] & 0x0F;
        if ((b[0] & 0x70) != 0) return fail(kCloseProtocolError, "frame with reserved bits set");
        if ((b[1] & 0x80) == 0) return fail(kCloseProtocolError, "frame that is not masked");
        const bool control = opcode >= 8;
        if (!(opcode <= 2 || (opcode >= 8 && opcode <= 10)))
            return fail(kCloseProtocolError, "frame of unknown opcode " + std::to_string(opcode));
        const unsigned short7 = b[1] & 0x7F;
        // The last four bytes are the mask: a 16-bit length makes 2 + 2 + 4 = 8.
        const size_t header = 2 + (short7 == 126 ? 2 : short7 == 127 ? 8 : 0) + 4;
        if (!fill(header)) return true;
        // The append in fill may have moved the buffer, so the pointer is taken again.
        b = reinterpret_cast<const uint8_t*>(buffer_.data());
        uint64_t length = short7;
        if (short7 == 126) length = uint64_t(b[2]) << 8 | b[3];
        if (short7 == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | b[2 + i];
        }
        if (control && (!fin || length > kMaxControlPayload))
            return fail(kCloseProtocolError, "control frame that is fragmented or longer than 125 bytes");
        if (!control) {
            if (opcode == 0 && !fragmented_) return fail(kCloseProtocolError, "continuation of no message");
            if (opcode != 0 && fragmented_) return fail(kCloseProtocolError, "new message inside a fragmented one");
            // message_ never outgrows most_, so the subtraction cannot wrap, whereas adding a
            // declared 64-bit length to the size could.
            if (length > most_ - message_.size())
                return fail(kCloseTooBig, "message of more than " + std::to_string(most_) + " bytes");
        }
        if (!fill(header + static_cast<size_t>(length))) return true;

        const uint8_t* mask = reinterpret_cast<const uint8_t*>(buffer_.data()) + header - 4;
        std::string payload = buffer_.substr(header, static_cast<size_t>(length));
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
        buffer_.clear();
        // A control frame may come between fragments, so it leaves message_ and fragmented_ alone.
        if (control) {
            const auto kind = opcode == 8   ? Message::Kind::Close
                              : opcode == 9 ? Message::Kind::Ping
                                            : Message::Kind::Pong;
            out.push_back({kind, std::move(payload)});
        } else {
            // A continuation, opcode 0, keeps the kind that its first frame set.
            if (opcode != 0) kind_ = opcode == 1 ? Message::Kind::Text : Message::Kind::Binary;
            message_ += payload;
            fragmented_ = !fin;
            if (fin) {
                out.push_back({kind_, std::move(message_)});
                // A moved-from string has unspecified contents, and the next message must start
                // empty.
                message_.clear();
            }
        }
    }
}

}  // namespace live
