// The framing of the remote protocol: what each byte stream from GDB comes
// to, and packets as the stub sends them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/packet.h"

namespace {

using gdb::Framer;
using Kind = Framer::Event::Kind;

// The events that a byte stream gives, as "P:payload", "bad", "long", "int", "+", "-".
std::vector<std::string> events(const std::string& bytes)
{
    // One framer sees the whole stream, so a packet's state carries over from byte to byte, while
    // each call starts between packets. Bytes that complete nothing give None and leave no trace
    // in the result.
    Framer framer;
    std::vector<std::string> out;
    for (char c : bytes) {
        const Framer::Event e = framer.feed(c);
        switch (e.kind) {
        case Kind::None: break;
        case Kind::Packet: out.push_back("P:" + e.payload); break;
        case Kind::BadPacket: out.push_back("bad"); break;
        case Kind::Overlong: out.push_back("long"); break;
        case Kind::Interrupt: out.push_back("int"); break;
        case Kind::Ack: out.push_back("+"); break;
        case Kind::Nak: out.push_back("-"); break;
        }
    }
    return out;
}

// The name becomes the suffix of the test's name, so it has to be unique and made of letters and
// digits.
struct FramingCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsTheStreamIntoPacketsAcksAndInterrupts)
{
    EXPECT_EQ(events(GetParam().bytes), GetParam().expected);
}

// "$body#cs" with the checksum of the body as it stands (escapes included).
std::string raw(const std::string& body)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // Nothing is escaped here, unlike in framePacket(), so a case can send a malformed or already
    // escaped body under a valid checksum.
    const uint8_t sum = gdb::checksum(body);
    return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 15];
}

// One byte over the limit, the shortest payload that must be rejected for its length.
const std::string kLong(gdb::kMaxPacket + 1, 'a');

// The checksum is the byte sum modulo 256: the letter g is 0x67, and m0,4 adds up to 0xFD. An
// escaped byte is sent XORed with 0x20, so } followed by ] (0x5D) stands for } (0x7D). A new $
// drops the unfinished packet without an event, and an overlong packet with a wrong checksum is
// reported as bad, not as long.
INSTANTIATE_TEST_SUITE_P(
    Streams, Framing,
    testing::Values(
        FramingCase{"GoodPacket", "$g#67", {"P:g"}},
        FramingCase{"UppercaseChecksumDigits", "$m0,4#FD", {"P:m0,4"}},
        FramingCase{"EmptyPacket", "$#00", {"P:"}},
        FramingCase{"BadChecksum", "$g#68", {"bad"}},
        FramingCase{"ChecksumThatIsNoHex", "$g#6z", {"bad"}},
        FramingCase{"AcksNaksAndNoiseBetweenPackets", "+x-\r\n$?#3f", {"+", "-", "P:?"}},
        FramingCase{"InterruptOutsideAPacket", "\x03", {"int"}},
        FramingCase{"InterruptByteInsideAPacketIsData", raw("X0,1:\x03"), {"P:X0,1:\x03"}},
        FramingCase{"EscapedBytesAreUnescaped", raw("X0,1:}]"), {"P:X0,1:}"}},
        FramingCase{"EscapeBeforeTheEndSpoilsThePacket", raw("a}"), {"bad"}},
        FramingCase{"PacketCutShortByTheNextOne", "$m0,4$g#67", {"P:g"}},
        FramingCase{"OverlongPacketWithGoodChecksum", raw(kLong), {"long"}},
        FramingCase{"OverlongPacketWithBadChecksum", "$" + kLong + "#00", {"bad"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Framing, AGoodPacketAfterABadOneGetsThrough)
{
    EXPECT_EQ(events("$g#00$g#67"), (std::vector<std::string>{"bad", "P:g"}));
}

TEST(FramePacket, AddsTheChecksumAndEscapesTheFramingCharacters)
{
    EXPECT_EQ(gdb::framePacket("OK"), "$OK#9a");
    EXPECT_EQ(gdb::framePacket(""), "$#00");
    const std::string framed = gdb::framePacket("a$b#c}d*e");
    // The escapes are $ to 0x04, # to 0x03, } to ] and * to 0x0A, which makes 14 characters before
    // the checksum. The literal is split because a hex escape would otherwise swallow the b or e
    // that follows it.
    EXPECT_EQ(framed.substr(0, 14), "$a}\x04" "b}\x03" "c}]d}\x0a" "e");
    // What the stub sends, the framer reads back unchanged.
    EXPECT_EQ(events(framed), (std::vector<std::string>{"P:a$b#c}d*e"}));
}

// The lowest byte goes first: 0x60001234 becomes 34 12 00 60. Numbers, in contrast, are read with
// the highest digit first, may mix upper and lower case, and must have one to eight digits.
TEST(Hex, WordsAreLittleEndianAndNumbersAreCheckedDigitByDigit)
{
    EXPECT_EQ(gdb::wordToHex(0x60001234), "34120060");
    EXPECT_EQ(gdb::parseHexNumber("6000abcD"), 0x6000ABCDu);
    EXPECT_FALSE(gdb::parseHexNumber(""));
    EXPECT_FALSE(gdb::parseHexNumber("123456789"));
    EXPECT_FALSE(gdb::parseHexNumber("12g4"));
    // The length is given because the expected bytes start with a zero, at which a plain C string
    // would end.
    EXPECT_EQ(gdb::fromHex("00ff41"), std::string("\0\xff" "A", 3));
    EXPECT_FALSE(gdb::fromHex("abc"));
    EXPECT_FALSE(gdb::fromHex("zz"));
}

}  // namespace
