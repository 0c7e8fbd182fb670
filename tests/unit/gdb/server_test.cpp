// The stub's server over a loopback socket: connecting, refusing a second
// GDB, interrupts while the target runs, and letting go (what the log says
// of it).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "fake_target.h"
#include "packet.h"
#include "server.h"

namespace {

using gdb::Server;
using gdb::Stop;
using gdb::framePacket;
using gdb::test::FakeTarget;

// A TCP client standing in for GDB.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { closeNow(); }
    void closeNow()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Everything that arrives until `expected` has been seen, the peer
    // closes, or two seconds pass.
    std::string receiveUntil(const std::string& expected)
    {
        std::string got;
        while (got.find(expected) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(b, static_cast<size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }
    // Something (data or the close) has arrived and not been read.
    bool readable() const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

class ServerTest : public testing::Test {
protected:
    std::string log;
    FakeTarget target;
    std::atomic<bool> stop{false};
    Server server{target, "127.0.0.1", 0, [this](const std::string& line) { log += line + "\n"; }, &stop};

    // Polls the server until the target was asked to `call`.
    void pollUntilCalled(const std::string& call)
    {
        for (int i = 0; i < 200 && std::find(target.calls.begin(), target.calls.end(), call) == target.calls.end();
             ++i) {
            server.poll();
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        ASSERT_NE(std::find(target.calls.begin(), target.calls.end(), call), target.calls.end()) << call;
    }
};

TEST_F(ServerTest, ListensOnTheLoopbackAddress)
{
    EXPECT_TRUE(server.loopback());
    EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ServerTest, AConnectingGdbHaltsTheTargetAndItsSessionStartsAtThatStop)
{
    Client gdb(server.port());
    pollUntilCalled("halt");
    EXPECT_TRUE(server.connected());
    // GDB's first packets wait until the target has halted.
    gdb.send("+" + framePacket("?") + framePacket("c"));
    server.stopped(Stop{}, false);
    EXPECT_EQ(gdb.receiveUntil("#3b+"), "+" + framePacket("T050f:ffffffff;0d:dddddddd;thread:1;") + "+");
    EXPECT_EQ(target.calls.back(), "resume");
}

TEST_F(ServerTest, AnInterruptFromGdbHaltsTheRunningTarget)
{
    Client gdb(server.port());
    pollUntilCalled("halt");
    target.calls.clear();
    gdb.send(framePacket("c"));
    server.stopped(Stop{}, false);
    gdb.send("\x03");
    pollUntilCalled("halt");
    Stop interrupted;
    interrupted.signal = gdb::kSigInt;
    gdb.send(framePacket("D"));
    server.stopped(interrupted, false);
    const std::string reply = gdb.receiveUntil(framePacket("OK"));
    EXPECT_NE(reply.find(framePacket("T020f:ffffffff;0d:dddddddd;thread:1;")), std::string::npos) << reply;
    EXPECT_FALSE(server.connected());
}

TEST_F(ServerTest, ASecondGdbIsRefusedWithAMessageAndTheFirstKeepsItsSession)
{
    Client first(server.port());
    pollUntilCalled("halt");
    Client second(server.port());
    for (int i = 0; i < 50 && log.find("refused") == std::string::npos; ++i) {
        server.poll();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    const std::string refusal = second.receiveUntil("<closed>");
    EXPECT_NE(refusal.find(framePacket("E.another GDB is attached to this panel: one at a time")), std::string::npos);
    EXPECT_TRUE(second.closed());
    EXPECT_NE(log.find("refused a GDB connection"), std::string::npos);
    EXPECT_TRUE(server.connected());
}

TEST_F(ServerTest, ASecondGdbThatSendsNothingHoldsUpNeitherTheRunNorTheFirst)
{
    Client first(server.port());
    pollUntilCalled("halt");
    target.calls.clear();
    Client second(server.port());
    for (int i = 0; i < 200 && log.find("refused") == std::string::npos; ++i) {
        server.poll();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    ASSERT_NE(log.find("refused a GDB connection"), std::string::npos);
    // The poll that refused it returned before the refusal was answered:
    // that waits for the second's first packet, which has not been sent.
    EXPECT_FALSE(second.readable()) << "the refusal was answered on the polling thread";
    first.send("+" + framePacket("?") + framePacket("c"));
    server.stopped(Stop{}, false);
    EXPECT_EQ(first.receiveUntil("#3b+"), "+" + framePacket("T050f:ffffffff;0d:dddddddd;thread:1;") + "+");
    second.send(framePacket("qSupported"));
    const std::string refusal = second.receiveUntil("<closed>");
    EXPECT_NE(refusal.find(framePacket("E.another GDB is attached to this panel: one at a time")), std::string::npos);
    EXPECT_TRUE(second.closed());
}

TEST_F(ServerTest, AGdbThatGoesAwayTakesItsBreakpointsWithIt)
{
    {
        Client gdb(server.port());
        pollUntilCalled("halt");
        gdb.send(framePacket("Z0,20000100,2") + framePacket("c"));
        server.stopped(Stop{}, false);
        EXPECT_EQ(target.breakpoints.size(), 1u);
    }
    for (int i = 0; i < 200 && server.connected(); ++i) {
        server.poll();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    EXPECT_FALSE(server.connected());
    EXPECT_TRUE(target.breakpoints.empty());
}

struct GoodbyeCase {
    const char* name;
    const char* packet;  // GDB's last, right before it closes the connection
    const char* logged;
};

class ServerGoodbye : public ServerTest, public testing::WithParamInterface<GoodbyeCase> {};

TEST_P(ServerGoodbye, IsLoggedForWhatGdbSaidAndNotAsTheConnectionLost)
{
    Client gdb(server.port());
    pollUntilCalled("halt");
    gdb.send("+" + framePacket(GetParam().packet));
    gdb.closeNow();
    server.stopped(Stop{}, false);
    EXPECT_FALSE(server.connected());
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
    EXPECT_EQ(log.find("closed the connection"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Packets, ServerGoodbye,
                         testing::Values(GoodbyeCase{"Kill", "vKill;1", "GDB ended the run"},
                                         GoodbyeCase{"Detach", "D", "GDB detached; the panel runs on"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServerTest, TheEndOfTheRunReachesAWaitingGdb)
{
    Client gdb(server.port());
    pollUntilCalled("halt");
    gdb.send(framePacket("c"));
    server.stopped(Stop{}, false);
    server.exited(0);
    EXPECT_NE(gdb.receiveUntil(framePacket("W00")).find(framePacket("W00")), std::string::npos);
    EXPECT_FALSE(server.connected());
}

TEST_F(ServerTest, WaitingForGdbEndsWhenTheRunIsStopped)
{
    stop = true;
    server.stopped(Stop{}, true);
    EXPECT_FALSE(server.connected());
    EXPECT_NE(log.find("waiting for GDB on 127.0.0.1:"), std::string::npos);
}

struct AddressCase {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
};

class ListenAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, IsTheLoopbackAddressUnlessAHostIsGiven)
{
    const auto parsed = gdb::parseListenAddress(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().valid) << GetParam().text;
    if (!parsed) return;
    EXPECT_EQ(parsed->host, GetParam().host);
    EXPECT_EQ(parsed->port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Texts, ListenAddress,
                         testing::Values(AddressCase{"3333", true, "127.0.0.1", 3333},
                                         AddressCase{"0", true, "127.0.0.1", 0},
                                         AddressCase{"0.0.0.0:2331", true, "0.0.0.0", 2331},
                                         AddressCase{"localhost:65535", true, "localhost", 65535},
                                         AddressCase{"[::1]:3333", true, "::1", 3333},
                                         AddressCase{"::1:3333", false, "", 0},
                                         AddressCase{"65536", false, "", 0},
                                         AddressCase{"33x", false, "", 0},
                                         AddressCase{":3333", false, "", 0},
                                         AddressCase{"host:", false, "", 0},
                                         AddressCase{"", false, "", 0},
                                         AddressCase{"-1", false, "", 0}));

TEST(ServerAddress, AnAddressThatCannotBeUsedIsNamedInTheError)
{
    FakeTarget target;
    try {
        Server server(target, "203.0.113.1", 0, [](const std::string&) {});
        FAIL() << "listened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 203.0.113.1:0"), std::string::npos) << e.what();
    }
}

}  // namespace
