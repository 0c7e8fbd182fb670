// The stub's server over a loopback socket: connecting, refusing a second
// GDB, interrupts while the target runs, and letting go (what the log says
// of it). The jobs it hands to the target's thread run on the test's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fake_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"

namespace {

using gdb::Server;
using gdb::Stop;
using gdb::framePacket;
using gdb::test::FakeTarget;

// A TCP client standing in for GDB.
class Client {
public:
    // The connection can succeed before the server has accepted it, since the system completes it
    // for a listening socket. Tests therefore still have to wait for the halt or the log line that
    // shows the server has noticed.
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
        // Marks the socket as gone, so that the destructor does not close the same number again
        // after a test has called closeNow().
        fd_ = -1;
    }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Everything that arrives until `expected` has been seen, the peer
    // closes, or two seconds pass.
    std::string receiveUntil(const std::string& expected)
    {
        std::string got;
        // TCP may deliver a reply in pieces, so the search runs over everything received so far.
        while (got.find(expected) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            // The wait applies to each piece, so the two seconds start again whenever data
            // arrives.
            if (::poll(&p, 1, 2000) <= 0) break;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed. Since closed_ is set just here, closed() means something only after a
            // receive has run into the end.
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
        // A timeout of zero looks without waiting and consumes nothing, so a later receive still
        // gets the data.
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
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    // Declared last, so it is built after the log, target, mutex and queue that it uses and
    // destroyed before them. Port 0 lets the system choose a free port, which tests read back with
    // port().
    Server server{target, "127.0.0.1", 0, [this](const std::string& line) { log += line + "\n"; },
                  [this](std::function<void()> job) {
                      std::lock_guard lock(mutex);
                      jobs.push_back(std::move(job));
                  }};

    // Runs the server's jobs, as the target's thread does, until `done`
    // (or two seconds pass).
    template <class Done>
    void runJobsUntil(Done done)
    {
        // 400 rounds with a 5 ms pause make the two seconds; rounds that found jobs do not pause.
        // The condition is tested before each round, so nothing runs if it already holds.
        for (int i = 0; i < 400 && !done(); ++i) {
            std::deque<std::function<void()>> taken;
            {
                std::lock_guard lock(mutex);
                // The queue is swapped out under the lock and run after its release. A job that
                // posts another would otherwise lock the same mutex twice; such a job waits for
                // the next round.
                taken.swap(jobs);
            }
            for (auto& job : taken) job();
            if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool called(const std::string& call) const
    {
        return std::find(target.calls.begin(), target.calls.end(), call) != target.calls.end();
    }
    void runJobsUntilCalled(const std::string& call)
    {
        runJobsUntil([&] { return called(call); });
        ASSERT_TRUE(called(call)) << call;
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
    runJobsUntilCalled("halt");
    EXPECT_TRUE(server.connected());
    // GDB's first packets wait until the target has halted.
    gdb.send("+" + framePacket("?") + framePacket("c"));
    // The condition counts its own calls, so exactly 20 rounds run, enough for a premature resume
    // to show.
    int rounds = 0;
    runJobsUntil([&] { return ++rounds > 20; });
    EXPECT_FALSE(called("resume"));
    server.stopped(Stop{});
    runJobsUntilCalled("resume");
    // The expected text is the ack for the first packet, the stop reply, and the ack for the
    // second, which has no reply while the target runs. Registers 0f and 0d are 15 and 13, holding
    // the values FakeTarget gives them. 3b is the checksum of the stop reply.
    EXPECT_EQ(gdb.receiveUntil("#3b+"), "+" + framePacket("T050f:ffffffff;0d:dddddddd;thread:1;") + "+");
}

TEST_F(ServerTest, AnInterruptFromGdbHaltsTheRunningTarget)
{
    Client gdb(server.port());
    runJobsUntilCalled("halt");
    // Forgets the halt caused by connecting; otherwise the wait for the interrupt's halt would be
    // satisfied at once.
    target.calls.clear();
    server.stopped(Stop{});
    gdb.send(framePacket("c"));
    runJobsUntilCalled("resume");
    gdb.send("\x03");
    runJobsUntilCalled("halt");
    Stop interrupted;
    interrupted.signal = gdb::kSigInt;
    server.stopped(interrupted);
    gdb.send(framePacket("D"));
    runJobsUntil([&] { return !server.connected(); });
    // The bytes sent before the server let go can still be read after the disconnect, so the stop
    // with signal 02 and the OK to the detach are checked together.
    const std::string reply = gdb.receiveUntil(framePacket("OK"));
    EXPECT_NE(reply.find(framePacket("T020f:ffffffff;0d:dddddddd;thread:1;")), std::string::npos) << reply;
    EXPECT_FALSE(server.connected());
}

TEST_F(ServerTest, ASecondGdbIsRefusedWithAMessageAndTheFirstKeepsItsSession)
{
    Client first(server.port());
    runJobsUntilCalled("halt");
    Client second(server.port());
    runJobsUntil([&] { return log.find("refused") != std::string::npos; });
    // The awaited text is never sent, so this reads until the peer closes. The second client has
    // sent nothing, yet it must still get the refusal and the close before the wait runs out.
    const std::string refusal = second.receiveUntil("<closed>");
    EXPECT_NE(refusal.find(framePacket("E.another GDB is attached to this panel: one at a time")), std::string::npos);
    EXPECT_TRUE(second.closed());
    EXPECT_NE(log.find("refused a GDB connection"), std::string::npos);
    EXPECT_TRUE(server.connected());
}

TEST_F(ServerTest, ASecondGdbThatSendsNothingHoldsUpNeitherTheRunNorTheFirst)
{
    Client first(server.port());
    runJobsUntilCalled("halt");
    target.calls.clear();
    server.stopped(Stop{});
    Client second(server.port());
    runJobsUntil([&] { return log.find("refused") != std::string::npos; });
    // Without this log line, the check below would pass simply because the second connection had
    // not been noticed yet.
    ASSERT_NE(log.find("refused a GDB connection"), std::string::npos);
    // The refusal waits for the second's first packet, which has not been
    // sent; the first GDB is served meanwhile.
    EXPECT_FALSE(second.readable()) << "the refusal was answered before the second GDB asked";
    first.send("+" + framePacket("?") + framePacket("c"));
    runJobsUntilCalled("resume");
    EXPECT_EQ(first.receiveUntil("#3b+"), "+" + framePacket("T050f:ffffffff;0d:dddddddd;thread:1;") + "+");
    // This packet is what the pending refusal waits for; the answer is the refusal and a close,
    // whatever was asked.
    second.send(framePacket("qSupported"));
    const std::string refusal = second.receiveUntil("<closed>");
    EXPECT_NE(refusal.find(framePacket("E.another GDB is attached to this panel: one at a time")), std::string::npos);
    EXPECT_TRUE(second.closed());
}

TEST_F(ServerTest, AGdbThatGoesAwayTakesItsBreakpointsWithIt)
{
    {
        Client gdb(server.port());
        runJobsUntilCalled("halt");
        server.stopped(Stop{});
        gdb.send(framePacket("Z0,20000100,2") + framePacket("c"));
        runJobsUntilCalled("resume");
        EXPECT_EQ(target.breakpoints.size(), 1u);
    }
    // Leaving the block closed the socket without a detach packet. No jobs run after this loop, so
    // the breakpoint must be gone from the target by the time the server reports no connection.
    runJobsUntil([&] { return !server.connected(); });
    EXPECT_FALSE(server.connected());
    EXPECT_TRUE(target.breakpoints.empty());
}

struct GoodbyeCase {
    const char* name;
    const char* packet;  // GDB's last, right before it closes the connection
    const char* logged;
};

// ServerTest already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ServerGoodbye : public ServerTest, public testing::WithParamInterface<GoodbyeCase> {};

TEST_P(ServerGoodbye, IsLoggedForWhatGdbSaidAndNotAsTheConnectionLost)
{
    Client gdb(server.port());
    runJobsUntilCalled("halt");
    gdb.send("+" + framePacket(GetParam().packet));
    // The socket closes before the stop is reported, so the packet and the end of the stream are
    // both on their way when the session starts. The packet must still decide what is logged.
    gdb.closeNow();
    server.stopped(Stop{});
    runJobsUntil([&] { return !server.connected(); });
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
    runJobsUntilCalled("halt");
    server.stopped(Stop{});
    gdb.send(framePacket("c"));
    runJobsUntilCalled("resume");
    // No jobs are run from here on, so the exit reply and the disconnect must come about without
    // the job queue. W00 carries the exit status 0 as two hex digits.
    server.exited(0);
    EXPECT_NE(gdb.receiveUntil(framePacket("W00")).find(framePacket("W00")), std::string::npos);
    EXPECT_FALSE(server.connected());
}

TEST(ServerAddress, AnAddressThatCannotBeUsedIsNamedInTheError)
{
    FakeTarget target;
    try {
        // The address is assumed not to belong to this machine, so listening fails inside the
        // constructor, which must throw; reaching the next line means that it did not. The message
        // gives the port as it was asked for, 0.
        Server server(target, "203.0.113.1", 0, [](const std::string&) {}, [](std::function<void()>) {});
        FAIL() << "listened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 203.0.113.1:0"), std::string::npos) << e.what();
    }
}

}  // namespace
