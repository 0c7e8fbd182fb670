/*
 * Encodes and decodes packets of GDB's remote serial protocol. framePacket() escapes a payload and
 * adds its checksum; Framer::feed() undoes this byte by byte, keeping its state between calls so
 * that a packet may arrive in pieces. Both sides sum the bytes as they travel, with the escapes
 * still in. The hex helpers turn bytes and numbers into text and back.
 */
#include "gdb/packet.h"

namespace gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint8_t checksum(std::string_view bytes)
{
    // The sum is kept modulo 256: "OK" gives 0x4F + 0x4B = 0x9A.
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

std::string framePacket(std::string_view payload)
{
    std::string body;
    body.reserve(payload.size() + 8);
    for (char c : payload) {
        // These four have a meaning in the stream, '*' as the mark of run-length encoding. '}'
        // (0x7D) travels as '}' and ']' (0x5D).
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            body.push_back('}');
            body.push_back(static_cast<char>(c ^ 0x20));
        } else {
            body.push_back(c);
        }
    }
    const uint8_t sum = checksum(body);
    return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 15];
}

std::string toHex(std::string_view bytes)
{
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::string wordToHex(uint32_t value)
{
    // Lowest byte first, the order of a little-endian target: 0x12345678 becomes "78563412".
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    return toHex(std::string_view(bytes, 4));
}

std::optional<uint32_t> parseHexNumber(std::string_view text)
{
    // Eight digits fill 32 bits, so the shift below loses none. Here the highest digit comes
    // first: "1f" is 31.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

std::optional<std::string> fromHex(std::string_view text)
{
    // An odd length cannot form whole bytes. Empty text is valid and gives an empty string.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    return bytes;
}

Framer::Event Framer::feed(char byte)
{
    using Kind = Event::Kind;
    const auto b = static_cast<uint8_t>(byte);
    switch (state_) {
    case State::Idle:
        if (byte == '$') {
            state_ = State::Body;
            body_.clear();
            sum_ = 0;
            overlong_ = false;
            malformed_ = false;
            return {};
        }
        // Counts as an interrupt only between packets; inside a body the same byte is data.
        if (byte == '\x03') return {Kind::Interrupt, {}};
        if (byte == '+') return {Kind::Ack, {}};
        if (byte == '-') return {Kind::Nak, {}};
        return {};
    case State::Body:
    case State::Escape:
        if (byte == '$') {
            // A packet cut short: GDB has started the next one.
            state_ = State::Body;
            body_.clear();
            sum_ = 0;
            overlong_ = false;
            malformed_ = false;
            return {};
        }
        if (byte == '#') {
            // An escape with nothing to escape spoils the packet.
            if (state_ == State::Escape) malformed_ = true;
            state_ = State::Check1;
            return {};
        }
        // Summed before unescaping, so the '}' counts as well.
        sum_ = static_cast<uint8_t>(sum_ + b);
        if (state_ == State::Body && byte == '}') {
            state_ = State::Escape;
            return {};
        }
        // An overlong body is no longer stored, but is still summed and followed to its end, so
        // its bytes are not taken for new packets.
        if (body_.size() >= kMaxPacket) {
            overlong_ = true;
        } else {
            body_.push_back(state_ == State::Escape ? static_cast<char>(b ^ 0x20) : byte);
        }
        state_ = State::Body;
        return {};
    case State::Check1:
        // A bad digit is kept as -1 and judged after the second one, so both are consumed.
        firstDigit_ = hexDigit(byte);
        state_ = State::Check2;
        return {};
    case State::Check2: {
        state_ = State::Idle;
        const int second = hexDigit(byte);
        // A wrong checksum comes before the length: a damaged overlong packet is reported as
        // BadPacket.
        if (malformed_ || firstDigit_ < 0 || second < 0 || (firstDigit_ << 4 | second) != sum_) {
            body_.clear();
            return {Kind::BadPacket, {}};
        }
        if (overlong_) {
            body_.clear();
            return {Kind::Overlong, {}};
        }
        Event e{Kind::Packet, std::move(body_)};
        body_.clear();
        return e;
    }
    }
    return {};
}

}  // namespace gdb
