// The resident firmware's serial layer against a scripted peer on a
// pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "serial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Slave 1, function 4, seven registers from register 0, then the CRC with its low byte first. The
// tests ask for 7 reply bytes, a length the port takes from its caller and does not derive from
// this frame.
const Bytes kRequest = {0x01, 0x04, 0x00, 0x00, 0x00, 0x07, 0xB1, 0xC8};

TEST(SerialSettings, TheFiveFieldsAreParsed)
{
    std::string why;
    const auto s = sim::parseSerialSettings("COM1,19200,N,8,1", &why);
    ASSERT_TRUE(s.has_value()) << why;
    EXPECT_EQ(s->port, 1u);
    EXPECT_EQ(s->baud, 19200u);
    EXPECT_EQ(s->parity, 'N');
    EXPECT_EQ(s->dataBits, 8u);
    EXPECT_EQ(s->stopBits, 1u);
    // A port number of two digits must be read whole, not just its first digit.
    const auto t = sim::parseSerialSettings("COM12,9600,E,7,2", &why);
    ASSERT_TRUE(t.has_value()) << why;
    EXPECT_EQ(t->port, 12u);
    EXPECT_EQ(t->parity, 'E');
}

TEST(SerialSettings, MalformedStringsAreRefusedWithTheFieldNamed)
{
    // A wrong number of fields gets the general message, and a trailing comma counts as a sixth
    // field. COM1x and 19201 show that a good beginning is not enough: the whole port text must
    // fit, and the rate must be a supported one, not merely a number.
    const std::pair<const char*, const char*> cases[] = {
        {"", "expected COMn"},
        {"COM1,19200,N,8", "expected COMn"},
        {"COM1,19200,N,8,1,", "expected COMn"},
        {"COM0,19200,N,8,1", "port 'COM0'"},
        {"TTY1,19200,N,8,1", "port 'TTY1'"},
        {"COM1x,19200,N,8,1", "port 'COM1x'"},
        {"COM1,19201,N,8,1", "baud rate '19201'"},
        {"COM1,fast,N,8,1", "baud rate 'fast'"},
        {"COM1,19200,X,8,1", "parity 'X'"},
        {"COM1,19200,N,9,1", "data bits '9'"},
        {"COM1,19200,N,8,3", "stop bits '3'"},
    };
    for (const auto& [text, named] : cases) {
        std::string why;
        EXPECT_FALSE(sim::parseSerialSettings(text, &why).has_value()) << text;
        EXPECT_NE(why.find(named), std::string::npos) << text << ": " << why;
    }
}

// A pseudo-terminal: the ports open its device, the test plays the peer.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        // grantpt and unlockpt must both come before the other side is opened. ptsname returns a
        // static buffer, so path_ keeps a copy.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        path_ = ptsname(master_);
    }
    ~Pty() { close(master_); }
    const std::string& path() const { return path_; }
    void send(const Bytes& b) const { EXPECT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size())); }
    // Collects n bytes, or fewer if 2 s pass without input or the read fails, so a port that sends
    // too little fails a comparison instead of hanging the test. The 2 s start again with each
    // chunk.
    Bytes receive(size_t n) const
    {
        Bytes b;
        while (b.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            uint8_t c[64];
            // The limit of n - b.size() leaves any further bytes queued for a later call.
            const ssize_t got = read(master_, c, std::min(sizeof c, n - b.size()));
            if (got <= 0) break;
            b.insert(b.end(), c, c + got);
        }
        return b;
    }

private:
    int master_ = -1;
    std::string path_;
};

class SerialPorts : public ::testing::Test {
protected:
    std::ostringstream log;
    std::ostringstream trace;
    // Declared after both streams, which it writes to and which must outlive it.
    sim::SerialPorts ports{sim::logTo(log)};
    Pty pty;
    SerialPorts()
    {
        ports.setDevice(1, pty.path());
        // The response timeout is 50 ms and the byte timeout 20 ms; as they differ, virtualNs
        // shows which one ran out.
        ports.setTimeouts(50 * 1'000'000ull, 20 * 1'000'000ull);
        // The clock stands still at 1.5 s, so the times in the trace are that plus computed line
        // time and timeouts, however long the real run takes.
        ports.setTrace(&trace, [] { return 1'500'000'000ull; });
    }
    // Rounded down per frame, so sums must add one call for each frame: lineNs(8) is 4'166'666 and
    // lineNs(7) is 3'645'833.
    static uint64_t lineNs(size_t bytes) { return bytes * 10 * 1'000'000'000ull / 19200; }
};

TEST_F(SerialPorts, ExchangeDiscardsStaleInputSendsTheRequestAndReadsTheReply)
{
    const uint32_t h = ports.open("COM1,19200,N,8,1");
    ASSERT_NE(h, 0u) << log.str();
    pty.send({0xEE, 0xEE});  // stale: before the request
    // Gives the stale bytes time to reach the port's input. If they came after the port had
    // discarded its input, they would be read as the start of the reply.
    usleep(20'000);
    const Bytes reply = {0x01, 0x04, 0x02, 0x01, 0x02, 0xAA, 0xBB};
    // sendCommand blocks until the reply or a timeout, so the peer needs its own thread. It waits
    // for the whole request before it answers, because a reply sent earlier could be discarded as
    // stale.
    std::thread peer([&] {
        EXPECT_EQ(pty.receive(kRequest.size()), kRequest);
        pty.send(reply);
    });
    const auto x = ports.sendCommand(h, kRequest, 7);
    peer.join();

    EXPECT_TRUE(x.ok);
    EXPECT_EQ(x.reply, reply);
    // 4'166'666 + 3'645'833 = 7'812'499 ns; the two stale bytes cost nothing. Added to 1.5 s and
    // cut to microseconds, this gives the 1.507812 in the trace.
    EXPECT_EQ(x.virtualNs, lineNs(8) + lineNs(7));
    EXPECT_NE(trace.str().find("[     1.500000] COM1 > 01 04 00 00 00 07 B1 C8\n"), std::string::npos) << trace.str();
    // The reply ends on the line after both frames' line time: 8 + 7 bytes.
    EXPECT_NE(trace.str().find("[     1.507812] COM1 < 01 04 02 01 02 AA BB\n"), std::string::npos) << trace.str();
}

TEST_F(SerialPorts, SilentPeerRunsOutTheResponseTimeout)
{
    const uint32_t h = ports.open("COM1,19200,N,8,1");
    // No peer thread is needed: the pseudo-terminal buffers the request although nobody reads it.
    const auto x = ports.sendCommand(h, kRequest, 7);
    EXPECT_FALSE(x.ok);
    EXPECT_TRUE(x.reply.empty());
    EXPECT_EQ(x.virtualNs, lineNs(8) + 50'000'000u);
    EXPECT_NE(trace.str().find("response timeout, 0 of 7 bytes"), std::string::npos) << trace.str();
}

TEST_F(SerialPorts, PeerStoppingMidReplyRunsOutTheByteTimeout)
{
    const uint32_t h = ports.open("COM1,19200,N,8,1");
    std::thread peer([&] {
        pty.receive(kRequest.size());
        pty.send({0x01, 0x04, 0x02});
    });
    const auto x = ports.sendCommand(h, kRequest, 7);
    peer.join();
    EXPECT_FALSE(x.ok);
    // The bytes that did arrive are handed back even though the exchange failed.
    EXPECT_EQ(x.reply, (Bytes{0x01, 0x04, 0x02}));
    // 4'166'666 + 20'000'000 + 1'562'500 = 25'729'166 ns: only the three bytes received are
    // charged as line time.
    EXPECT_EQ(x.virtualNs, lineNs(8) + 20'000'000u + lineNs(3));
    EXPECT_NE(trace.str().find("byte timeout, 3 of 7 bytes"), std::string::npos) << trace.str();
}

TEST_F(SerialPorts, KeptFramesHoldWhatTheTextTraceIsFormattedFrom)
{
    using Direction = sim::SerialFrame::Direction;
    // Must be on before the exchange for its two frames to be kept.
    ports.keepFrames(true);
    const uint32_t h = ports.open("COM1,19200,N,8,1");
    std::thread peer([&] {
        pty.receive(kRequest.size());
        pty.send({0x01, 0x04, 0x02});
    });
    ports.sendCommand(h, kRequest, 7);
    peer.join();

    const std::vector<sim::SerialFrame>& frames = ports.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timeNs, 1'500'000'000u);
    EXPECT_EQ(frames[0].port, 1u);
    EXPECT_EQ(frames[0].direction, Direction::Sent);
    EXPECT_EQ(frames[0].bytes, kRequest);
    EXPECT_EQ(frames[0].note, "");
    // A received frame is stamped at its end, after the byte timeout that closed it, while the
    // sent frame above carries the time at which the exchange began.
    EXPECT_EQ(frames[1].timeNs, 1'500'000'000u + lineNs(8) + 20'000'000u + lineNs(3));
    EXPECT_EQ(frames[1].direction, Direction::Received);
    EXPECT_EQ(frames[1].bytes, (Bytes{0x01, 0x04, 0x02}));
    EXPECT_EQ(frames[1].note, "byte timeout, 3 of 7 bytes");
    EXPECT_EQ(trace.str(), sim::traceLine(frames[0]) + "\n" + sim::traceLine(frames[1]) + "\n");
}

TEST(SerialTraceLine, GivesTimePortDirectionBytesAndNote)
{
    using Direction = sim::SerialFrame::Direction;
    // Times are cut to microseconds, not rounded: 123'456'789'999 ns prints as 123.456789. A note
    // follows in brackets after two spaces, an empty note adds nothing, and a failed write has no
    // bytes to print.
    const std::pair<sim::SerialFrame, const char*> cases[] = {
        {{1'500'000'000, 1, Direction::Sent, {0x01, 0xB1}, ""}, "[     1.500000] COM1 > 01 B1"},
        {{123'456'789'999, 12, Direction::Received, {0xFF}, "device closed"}, "[   123.456789] COM12 < FF  (device closed)"},
        {{0, 2, Direction::Failed, {}, "write failed: I/O error"}, "[     0.000000] COM2 !  (write failed: I/O error)"},
    };
    for (const auto& [frame, line] : cases) EXPECT_EQ(sim::traceLine(frame), line);
}

TEST_F(SerialPorts, FailedOpensGiveHandleZeroAndSayWhy)
{
    const std::pair<const char*, const char*> cases[] = {
        {"COM1,19200,Q,8,1", "parity 'Q'"},
        {"COM2,19200,N,8,1", "COM2 has no device"},
    };
    for (const auto& [settings, why] : cases) {
        // Clears the log so that a message from an earlier case cannot satisfy the search below.
        log.str("");
        EXPECT_EQ(ports.open(settings), 0u) << settings;
        EXPECT_NE(log.str().find(why), std::string::npos) << log.str();
    }
    ports.setDevice(3, "/nonexistent/tty");
    log.str("");
    EXPECT_EQ(ports.open("COM3,19200,N,8,1"), 0u);
    EXPECT_NE(log.str().find("cannot open /nonexistent/tty for COM3"), std::string::npos) << log.str();
    // /dev/null can be opened but is no terminal, so this reaches a later check than the path
    // above, which cannot be opened at all.
    ports.setDevice(4, "/dev/null");
    log.str("");
    EXPECT_EQ(ports.open("COM4,19200,N,8,1"), 0u);
    EXPECT_NE(log.str().find("not a serial device"), std::string::npos) << log.str();
}

TEST_F(SerialPorts, EveryCallOnHandleZeroOrAClosedHandleFails)
{
    const uint32_t h = ports.open("COM1,19200,N,8,1");
    // Were h zero, the loop below would try handle zero twice and never a closed one.
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ports.close(h), 1u);
    for (uint32_t handle : {0u, h}) {
        EXPECT_EQ(ports.close(handle), 0u);
        const auto x = ports.sendCommand(handle, kRequest, 7);
        EXPECT_FALSE(x.ok);
        // A refused call costs no virtual time, as no byte goes out on the line.
        EXPECT_EQ(x.virtualNs, 0u);
    }
    EXPECT_TRUE(trace.str().empty()) << "nothing was sent";
}

}  // namespace
