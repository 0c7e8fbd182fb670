// The framing of GDB's remote serial protocol: packets "$payload#cs" with a
// two-digit hex checksum (the sum of the payload bytes modulo 256), '}' as
// the escape of a byte XOR 0x20, the acknowledgements '+' and '-', and the
// interrupt byte 0x03 outside of a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gdb {

// The largest payload the stub takes, as it announces in qSupported.
constexpr size_t kMaxPacket = 4096;

uint8_t checksum(std::string_view bytes);
// "$payload#cs", with '$', '#', '}' and '*' escaped.
std::string framePacket(std::string_view payload);

// Hex of every byte, two lowercase digits each.
std::string toHex(std::string_view bytes);
// A little-endian 32-bit word as eight hex digits.
std::string wordToHex(uint32_t value);
// A hex number of 1 to 8 digits and nothing else.
std::optional<uint32_t> parseHexNumber(std::string_view text);
// Pairs of hex digits; nothing when the text is not that.
std::optional<std::string> fromHex(std::string_view text);

// Cuts the byte stream from GDB into what the stub reacts to, one byte at
// a time. Bytes between packets other than the ones above are noise and
// are dropped.
class Framer {
public:
    struct Event {
        enum class Kind {
            None,       // more bytes needed
            Packet,     // a whole packet with a good checksum: `payload`
            BadPacket,  // a bad or malformed checksum: to be answered with '-'
            Overlong,   // a good checksum on a payload longer than kMaxPacket
            Interrupt,  // 0x03
            Ack,
            Nak,
        };
        Kind kind = Kind::None;
        std::string payload;
    };

    Event feed(char byte);

private:
    enum class State { Idle, Body, Escape, Check1, Check2 };
    State state_ = State::Idle;
    std::string body_;
    uint8_t sum_ = 0;
    bool overlong_ = false;
    bool malformed_ = false;
    int firstDigit_ = 0;
};

}  // namespace gdb
