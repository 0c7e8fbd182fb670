// The stub's session against a fake target: what each packet does to the
// target and what GDB hears back.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_target.h"
#include "gdb/session.h"

namespace {

using gdb::Session;
using gdb::Stop;
using gdb::framePacket;
using gdb::test::FakeTarget;

// Feeds raw bytes to a gdb::Session that drives a FakeTarget, then compares the bytes sent back
// and the state left in the target. Commands go in through send or ask, and the end of a run is
// simulated by handing a Stop to stopped, since the fake does not stop by itself. Tables cover
// single packets, broken streams and resume forms; the separate tests cover sequences where the
// order matters, such as continue, stop, then query. The last part repeats the approach with a
// target that also has monitor commands, a memory map and flash.
constexpr uint32_t kBase = FakeTarget::kBase;

class SessionTest : public testing::Test {
protected:
    // What the session sends for `bytes`.
    std::string send(const std::string& bytes)
    {
        std::string out;
        session.receive(bytes, out);
        return out;
    }
    // The reply payload of one packet, checked to be acknowledged and framed.
    std::string ask(const std::string& payload)
    {
        const std::string out = send(framePacket(payload));
        EXPECT_EQ(out.substr(0, 1), "+") << payload;
        // The shortest full answer is "+$#00", five characters with an empty payload. A bare "+"
        // gives the marker text instead, so a missing reply cannot pass for an empty one. The
        // substr drops "+$" in front and "#" with two checksum digits behind.
        if (out.size() < 5) return "<no reply>";
        return out.substr(2, out.size() - 5);
    }
    std::string stopped(const Stop& stop)
    {
        std::string out;
        session.stopped(stop, out);
        return out;
    }
    // The default signal is what makes the expected replies begin with T05; tests of an interrupt
    // or a fault pass their own.
    static Stop stop(Stop::Reason reason, int signal = gdb::kSigTrap)
    {
        Stop s;
        s.reason = reason;
        s.signal = signal;
        return s;
    }

    // Must stay declared before session, whose initialiser takes it: members are built in
    // declaration order.
    FakeTarget target;
    Session session{target, stop(Stop::Reason::Halted)};
};

// Stop replies name the pc (register 0f) and sp (0d) of the fake target.
const std::string kPcSp = "0f:ffffffff;0d:dddddddd;thread:1;";

struct PacketCase {
    const char* name;
    std::string packet;
    std::string reply;
};

class Packets : public SessionTest, public testing::WithParamInterface<PacketCase> {};

TEST_P(Packets, AreAnsweredAsGdbExpects)
{
    // The "Memory" case reads these two bytes and the untouched third one as "abcd00". Each case
    // gets a new fixture, so the write cases cannot disturb it.
    target.memory[0] = 0xAB;
    target.memory[1] = 0xCD;
    EXPECT_EQ(ask(GetParam().packet), GetParam().reply);
}

// Builds the expected "g" reply from the fake's pattern, in which register n holds 0x11111111
// times n modulo 16. Register 0x16 is 22, and 22 % 16 = 6, hence "66666666" for "p16" in the table
// below.
std::string allRegisters()
{
    std::string s;
    for (unsigned n = 0; n < gdb::kRegisterCount; ++n) s += gdb::wordToHex(0x11111111u * (n % 16));
    return s;
}

// The error numbers separate causes: E01 for memory or flash the target does not give, E02 for a
// packet that does not parse, E03 for a refused breakpoint, while an empty reply means the command
// is not supported. Numbers in packets are hexadecimal, so the description read of 15 returns 21
// characters, just the XML declaration. Its leading "m" says more follows, and "l" marks the end.
// The read of four bytes at 2000fffe returns only two, as the memory ends at 20010000.
INSTANTIATE_TEST_SUITE_P(
    Commands, Packets,
    testing::Values(
        PacketCase{"StopReason", "?", "T05" + kPcSp},
        PacketCase{"AllRegisters", "g", allRegisters()},
        PacketCase{"OneRegister", "pf", "ffffffff"},
        PacketCase{"SystemRegister", "p16", "66666666"},
        PacketCase{"RegisterBeyondTheDescription", "p17", "E02"},
        PacketCase{"RegisterNumberThatIsNoHex", "pq", "E02"},
        PacketCase{"Memory", "m20000000,3", "abcd00"},
        PacketCase{"MemoryOutsideTheTarget", "m0,4", "E01"},
        PacketCase{"MemoryRunningOffTheEndGivesWhatCanBeRead", "m2000fffe,4", "0000"},
        PacketCase{"MemoryAtTheTopOfTheAddressSpace", "mffffffff,8", "E01"},
        PacketCase{"MemoryWithoutLength", "m20000000", "E02"},
        PacketCase{"MemoryWithBadHexAddress", "m2000zz00,4", "E02"},
        PacketCase{"MemoryWrite", "M20000010,2:1234", "OK"},
        PacketCase{"MemoryWriteWithOddHex", "M20000010,2:123", "E02"},
        PacketCase{"MemoryWriteWithBadHex", "M20000010,2:12zz", "E02"},
        PacketCase{"MemoryWriteLengthNotMatchingTheData", "M20000010,3:1234", "E02"},
        PacketCase{"MemoryWriteOutsideTheTarget", "M10,1:00", "E01"},
        PacketCase{"BinaryWriteProbe", "X20000000,0:", "OK"},
        PacketCase{"BinaryWrite", "X20000000,2:xy", "OK"},
        PacketCase{"BinaryWriteWithoutData", "X20000000,2", "E02"},
        PacketCase{"Breakpoint", "Z0,20000100,2", "OK"},
        PacketCase{"HardwareBreakpoint", "Z1,20000100,2", "OK"},
        PacketCase{"BreakpointTheTargetRefuses", "Z0,100,2", "E03"},
        PacketCase{"BreakpointWithBadAddress", "Z0,2000010g,2", "E02"},
        PacketCase{"BreakpointWithoutKind", "Z0,20000100", "E02"},
        PacketCase{"WriteWatchpoint", "Z2,20000010,4", "OK"},
        PacketCase{"AccessWatchpoint", "Z4,20000010,1", "OK"},
        PacketCase{"WatchpointOfNoBytes", "Z3,20000010,0", "E02"},
        PacketCase{"UnknownPointType", "Z7,20000010,4", ""},
        PacketCase{"RemovingWhatIsNotThere", "z0,20000100,2", "OK"},
        PacketCase{"Features", "qSupported:multiprocess+;swbreak+;hwbreak+",
                   "PacketSize=1000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+"},
        PacketCase{"TargetDescriptionStart", "qXfer:features:read:target.xml:0,15", "m<?xml version=\"1.0\"?>"},
        PacketCase{"TargetDescriptionPastTheEnd", "qXfer:features:read:target.xml:ffff,10", "l"},
        PacketCase{"OtherAnnex", "qXfer:features:read:other.xml:0,10", "E00"},
        PacketCase{"TargetDescriptionWithoutRange", "qXfer:features:read:target.xml:0", "E02"},
        PacketCase{"ResumeActions", "vCont?", "vCont;c;C;s;S"},
        PacketCase{"MalformedVCont", "vCont;x", "E02"},
        PacketCase{"ContinueWithBadSignal", "Cxy", "E02"},
        PacketCase{"CurrentThread", "qC", "QC1"},
        PacketCase{"ThreadList", "qfThreadInfo", "m1"},
        PacketCase{"ThreadListEnd", "qsThreadInfo", "l"},
        PacketCase{"Attached", "qAttached:1", "1"},
        PacketCase{"SetThread", "Hg0", "OK"},
        PacketCase{"MustReplyEmpty", "vMustReplyEmpty", ""},
        PacketCase{"MonitorCommandOfATargetWithoutThem", "qRcmd,7265736574", ""},
        PacketCase{"MemoryMapOfATargetWithoutOne", "qXfer:memory-map:read::0,100", ""},
        PacketCase{"FlashEraseOfATargetWithoutFlash", "vFlashErase:20000000,10", "E01"},
        PacketCase{"UnknownPacket", "jFoo", ""},
        PacketCase{"EmptyPacket", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct StreamCase {
    const char* name;
    std::string bytes;
    std::string answer;
};

class MalformedInput : public SessionTest, public testing::WithParamInterface<StreamCase> {};

// The second request shows that nothing of the bad input lingers: even after a packet that never
// ended, the next "$" starts afresh and register 0f is read normally.
TEST_P(MalformedInput, GetsANakOrAnErrorAndLeavesTheSessionUsable)
{
    EXPECT_EQ(send(GetParam().bytes), GetParam().answer);
    EXPECT_EQ(ask("pf"), "ffffffff");
}

// A wrong or unreadable checksum gets "-", asking for the packet again, whereas a well framed
// packet with bad content is acknowledged and then answered with an error. In "$m2000$?#3f" the
// second "$" discards the unfinished packet, and 3f is the checksum of "?" alone. The binary noise
// needs its explicit length because its first byte is zero and would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Streams, MalformedInput,
    testing::Values(StreamCase{"BadChecksum", "$pf#00", "-"},
                    StreamCase{"ChecksumThatIsNoHex", "$pf#x6", "-"},
                    StreamCase{"TruncatedPacket", "$m20000000,", ""},
                    StreamCase{"TruncatedPacketThenAGoodOne", "$m2000$?#3f", "+" + framePacket("T05" + kPcSp)},
                    StreamCase{"OverlongPacket", framePacket("M20000000,1:" + std::string(5000, '0')),
                               "+" + framePacket("E02")},
                    StreamCase{"UnknownPacket", framePacket("qNoSuchThing"), "+" + framePacket("")},
                    StreamCase{"BadHex", framePacket("m2000zz00,4"), "+" + framePacket("E02")},
                    StreamCase{"NoiseBetweenPackets", "\r\nhello", ""},
                    StreamCase{"BinaryNoise", std::string("\0\xff\x7f", 3), ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The repeated reply comes without the leading "+", since a "-" is not a packet to acknowledge;
// substr(1) removes it from the first answer.
TEST_F(SessionTest, ANakGetsTheLastReplyAgain)
{
    const std::string first = send(framePacket("pf"));
    EXPECT_EQ(send("-"), first.substr(1));
}

// Continuing yields only the acknowledgement; the reply to "c" is the later stop. The pc is still
// ffffffff here, not the breakpoint's address, and the stop is then reported as swbreak.
TEST_F(SessionTest, ContinueRunsTheTargetAndTheStopIsReportedWithItsBreakpoint)
{
    EXPECT_EQ(ask("Z0,20000100,2"), "OK");
    EXPECT_EQ(target.breakpoints.count(kBase + 0x100), 1u);
    EXPECT_EQ(send(framePacket("c")), "+");
    EXPECT_EQ(session.state(), Session::State::Running);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"resume"}));
    EXPECT_EQ(stopped(stop(Stop::Reason::Breakpoint)), framePacket("T05" + kPcSp + "swbreak:;"));
    EXPECT_EQ(session.state(), Session::State::Halted);
}

// Reporting hwbreak needs the pc to lie on the address set with Z1, so the pc is moved there
// first. That also changes the register part of the reply, which is why only the ending is
// searched for.
TEST_F(SessionTest, AHardwareBreakpointIsReportedAsOne)
{
    target.registers[gdb::kPc] = kBase + 0x100;
    ask("Z1,20000100,2");
    send(framePacket("c"));
    EXPECT_NE(stopped(stop(Stop::Reason::Breakpoint)).find("hwbreak:;"), std::string::npos);
}

// Z0 and Z1 share one address. After z0 the Z1 request still needs it, so the target's breakpoint
// may go only with z1.
TEST_F(SessionTest, ABreakpointSetTwiceIsOneForTheTargetUntilBothAreRemoved)
{
    ask("Z0,20000100,2");
    ask("Z1,20000100,2");
    ask("z0,20000100,2");
    EXPECT_EQ(target.breakpoints.count(kBase + 0x100), 1u);
    ask("z1,20000100,2");
    EXPECT_EQ(target.breakpoints.count(kBase + 0x100), 0u);
}

// The address is hexadecimal without a prefix. If the pc were set after resuming, the target would
// start from the old place.
TEST_F(SessionTest, ContinueAtAnAddressMovesThePcFirst)
{
    send(framePacket("c20000200"));
    EXPECT_EQ(target.registers[gdb::kPc], kBase + 0x200);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"resume"}));
}

struct ResumeCase {
    const char* name;
    std::string packet;
    const char* call;
};

class Resume : public SessionTest, public testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, RunsOrStepsTheTargetWithoutAReply)
{
    EXPECT_EQ(send(framePacket(GetParam().packet)), "+");
    EXPECT_EQ(target.calls, (std::vector<std::string>{GetParam().call}));
    EXPECT_EQ(session.state(), Session::State::Running);
}

// In vCont the first action that fits thread 1 wins. "s:1;c" therefore steps, while in "s:2;c" the
// step is for another thread and the general "c" applies. "p1.1" is the process.thread form of the
// same thread. The signals in C05 and S02 are accepted and do not change which call is made.
INSTANTIATE_TEST_SUITE_P(Packets, Resume,
                         testing::Values(ResumeCase{"Continue", "c", "resume"},
                                         ResumeCase{"ContinueWithSignal", "C05", "resume"},
                                         ResumeCase{"Step", "s", "step"},
                                         ResumeCase{"StepWithSignal", "S02", "step"},
                                         ResumeCase{"VContContinue", "vCont;c", "resume"},
                                         ResumeCase{"VContStepOurThreadContinueTheRest", "vCont;s:1;c", "step"},
                                         ResumeCase{"VContForAnotherThreadFirst", "vCont;s:2;c", "resume"},
                                         ResumeCase{"VContWithSignal", "vCont;C05:p1.1", "resume"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The interrupt is the single byte 03 outside packet framing. While halted it must not reach the
// target. While running it only requests the halt; GDB hears of it once the stop arrives, with
// signal 2.
TEST_F(SessionTest, AnInterruptHaltsARunningTargetOnly)
{
    send("\x03");
    EXPECT_TRUE(target.calls.empty());
    send(framePacket("c"));
    send("\x03");
    EXPECT_EQ(target.calls, (std::vector<std::string>{"resume", "halt"}));
    EXPECT_EQ(stopped(stop(Stop::Reason::Halted, gdb::kSigInt)), framePacket("T02" + kPcSp));
}

// The "+" goes out at once and the register value is held back, because GDB takes the first reply
// after "c" as the stop. The stop must therefore precede the deferred answer.
TEST_F(SessionTest, APacketWhileTheTargetRunsIsAnsweredAfterTheStop)
{
    send(framePacket("c"));
    EXPECT_EQ(send(framePacket("pf")), "+");
    EXPECT_EQ(stopped(stop(Stop::Reason::Step)), framePacket("T05" + kPcSp) + framePacket("ffffffff"));
}

// The queue is bounded so that a sender cannot make it grow without limit during a run. Refused
// packets are answered with E03 straight away and must not be answered again at the stop, so the
// expected output holds exactly kMaxDeferred memory replies.
TEST_F(SessionTest, PacketsBeyondTheBoundWhileTheTargetRunsGetAnErrorAtOnce)
{
    send(framePacket("c"));
    std::string answers;
    for (size_t i = 0; i < Session::kMaxDeferred; ++i) {
        EXPECT_EQ(send(framePacket("m20000100,4")), "+") << i;
        answers += framePacket("00000000");
    }
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(send(framePacket("m20000100,4")), "+" + framePacket("E03")) << i;
    EXPECT_EQ(stopped(stop(Stop::Reason::Step)), framePacket("T05" + kPcSp) + answers);
    EXPECT_EQ(send(framePacket("m20000100,4")), "+" + framePacket("00000000")) << "halted, the session answers again";
}

// The reply carries the address that was accessed, 20000012, not the start of the watched range
// 20000010 to 20000013. The kind Read selects the word "rwatch".
TEST_F(SessionTest, AWatchpointStopNamesTheAddressAndTheKind)
{
    ask("Z3,20000010,4");
    send(framePacket("c"));
    Stop s = stop(Stop::Reason::Watchpoint);
    s.watch = gdb::Watch::Read;
    s.address = kBase + 0x12;
    EXPECT_EQ(stopped(s), framePacket("T05" + kPcSp + "rwatch:20000012;"));
}

// The text goes first, as an "O" packet in hex with a newline added, since the stop reply ends
// GDB's wait. Signal 11 appears as 0b.
TEST_F(SessionTest, AFaultIsShownInGdbsConsoleAndStopsWithItsSignal)
{
    send(framePacket("c"));
    Stop s = stop(Stop::Reason::Fault, gdb::kSigSegv);
    s.message = "read at 0x70000000 outside mapped memory";
    EXPECT_EQ(stopped(s), framePacket("O" + gdb::toHex(s.message + "\n")) + framePacket("T0b" + kPcSp));
}

// After the exit reply even the acknowledgement is withheld, so the "g" gets no bytes at all.
TEST_F(SessionTest, TheEndOfTheRunIsAnExitAndEndsTheSession)
{
    send(framePacket("c"));
    Stop s = stop(Stop::Reason::Exited);
    s.exitCode = 1;
    EXPECT_EQ(stopped(s), framePacket("W01"));
    EXPECT_EQ(session.state(), Session::State::Ended);
    EXPECT_EQ(send(framePacket("g")), "");
}

// No "c" came before, so an unasked stop reply would be taken for the answer to some later packet.
// The new signal is kept and shown by "?".
TEST_F(SessionTest, AStopWhileGdbIsNotWaitingOnlyChangesTheStopReason)
{
    EXPECT_EQ(stopped(stop(Stop::Reason::Halted, gdb::kSigInt)), "");
    EXPECT_EQ(ask("?"), "T02" + kPcSp);
}

// Breakpoints left behind would halt a target with no debugger attached, so they are cleared as
// part of detaching.
TEST_F(SessionTest, DetachTakesAwayEveryBreakpointAndWatchpointAndResumes)
{
    ask("Z0,20000100,2");
    ask("Z2,20000010,4");
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watchpoints.empty());
    EXPECT_EQ(target.calls, (std::vector<std::string>{"resume"}));
    EXPECT_EQ(session.state(), Session::State::Detached);
}

TEST_F(SessionTest, KillEndsTheRunWithoutAReply)
{
    EXPECT_EQ(send(framePacket("k")), "+");
    EXPECT_EQ(target.calls, (std::vector<std::string>{"kill"}));
    EXPECT_EQ(session.state(), Session::State::Ended);
}

// Register values travel least significant byte first: "78563412" becomes 0x12345678. Each
// register takes eight digits in "G", so replacing the first eight changes register 0 alone. The
// memory read at the end joins the hex write and the binary write, which lie side by side.
TEST_F(SessionTest, RegisterAndMemoryWritesReachTheTarget)
{
    EXPECT_EQ(ask("Pf=78563412"), "OK");
    EXPECT_EQ(target.registers[gdb::kPc], 0x12345678u);
    std::string all = allRegisters();
    all.replace(0, 8, "efbeadde");
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(target.registers[0], 0xDEADBEEFu);
    EXPECT_EQ(ask("M20000010,2:1234"), "OK");
    EXPECT_EQ(ask("X20000012,2:" + std::string("}\x03", 2)), "OK");  // '}' goes escaped
    EXPECT_EQ(ask("m20000010,4"), "12347d03");
}

// Each request asks for 0x40 characters. The first character of a part is the m or l marker, so
// only size minus one counts towards the next offset; counting it too would skip a character of
// the XML per part.
TEST_F(SessionTest, TheTargetDescriptionReadsWholeInPieces)
{
    std::string xml;
    for (uint32_t offset = 0;;) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%x,40", offset);
        const std::string part = ask(request);
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        offset += static_cast<uint32_t>(part.size() - 1);
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, Session::targetXml());
    for (const char* reg : {"\"r12\"", "\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"",
                            "\"faultmask\"", "\"control\""})
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
}

// A target with monitor commands, a memory map and flash, as the panel's.
class PanelLikeTarget : public FakeTarget {
public:
    // An empty string means the command ran without output and is answered "OK". That differs from
    // a target without monitor commands, where the packet gets an empty reply.
    std::optional<std::string> monitor(std::string_view command) override
    {
        if (command == "quiet") return "";
        return "heard " + std::string(command) + "\n";
    }
    std::string memoryMap() override { return "<memory-map/>"; }
    bool eraseFlash(uint32_t address, uint32_t length) override
    {
        // The lower bound is tested first so that the subtraction cannot wrap. The sum is made in
        // 64 bits: offset 0x10 with length 0xFFFFFFF8 would wrap to 8 in 32 bits and pass.
        if (address < kBase || address - kBase + uint64_t(length) > memory.size()) return false;
        std::fill_n(memory.begin() + (address - kBase), length, uint8_t{0xFF});
        return true;
    }
};

struct MonitorCase {
    const char* name;
    std::string packet;
    std::string reply;
};

class MonitorAndFlash : public testing::TestWithParam<MonitorCase> {
protected:
    PanelLikeTarget target;
    Session session{target, Stop{}};
};

TEST_P(MonitorAndFlash, AreAnsweredAsGdbExpects)
{
    std::string out;
    session.receive(framePacket(GetParam().packet), out);
    // Stops the test before size() - 5 can wrap around on a bare acknowledgement.
    ASSERT_GE(out.size(), 5u) << out;
    EXPECT_EQ(out.substr(2, out.size() - 5), GetParam().reply);
}

// The map "<memory-map/>" has 13 characters, so a read of 5 returns "m<memo" and one of 0x100 the
// whole with "l". The feature list gains its memory-map entry only for a target that has a map.
// Flash data is raw, not hex: "abc" after the second colon is three bytes, and without that colon
// the packet is malformed.
INSTANTIATE_TEST_SUITE_P(
    Commands, MonitorAndFlash,
    testing::Values(
        MonitorCase{"MonitorOutputInHex", "qRcmd," + gdb::toHex("time"), gdb::toHex("heard time\n")},
        MonitorCase{"MonitorWithoutOutput", "qRcmd," + gdb::toHex("quiet"), "OK"},
        MonitorCase{"MonitorNotInHex", "qRcmd,zz", "E02"},
        MonitorCase{"FeaturesNameTheMemoryMap", "qSupported",
                    "PacketSize=1000;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;qXfer:memory-map:read+"},
        MonitorCase{"MemoryMapInParts", "qXfer:memory-map:read::0,5", "m<memo"},
        MonitorCase{"MemoryMapWhole", "qXfer:memory-map:read::0,100", "l<memory-map/>"},
        MonitorCase{"MemoryMapWithoutRange", "qXfer:memory-map:read::0", "E02"},
        MonitorCase{"FlashErase", "vFlashErase:20000000,10", "OK"},
        MonitorCase{"FlashEraseOutside", "vFlashErase:10,10", "E01"},
        MonitorCase{"FlashWrite", "vFlashWrite:20000004:abc", "OK"},
        MonitorCase{"FlashWriteOutside", "vFlashWrite:10:abc", "E01"},
        MonitorCase{"FlashWriteWithoutAddress", "vFlashWrite:abc", "E02"},
        MonitorCase{"FlashDone", "vFlashDone", "OK"}),
    [](const auto& p) { return std::string(p.param.name); });

// Both packets arrive in one receive call and must be handled in order, or the erase would wipe
// the "xy". The ninth byte, still 0, shows that the erase stopped after eight.
TEST(MonitorAndFlashTarget, EraseFillsWithOnesAndWriteStoresTheBytes)
{
    PanelLikeTarget target;
    Session session{target, Stop{}};
    std::string out;
    session.receive(framePacket("vFlashErase:20000000,8") + framePacket("vFlashWrite:20000002:xy"), out);
    EXPECT_EQ(std::vector<uint8_t>(target.memory.begin(), target.memory.begin() + 9),
              (std::vector<uint8_t>{0xFF, 0xFF, 'x', 'y', 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

}  // namespace
