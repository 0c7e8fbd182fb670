// The live view's server with a page that stops reading: once a write to it
// times out it gets nothing more, the other pages go on, and the server
// stops without waiting on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "live/hub.h"
#include "live/server.h"

namespace {

using namespace std::chrono_literals;

// What the server logs, from any of its threads.
class Messages {
public:
    sim::Log log()
    {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            text_ += line + "\n";
        };
    }
    std::string text() const
    {
        const std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A WebSocket on /live, its handshake answered; -1 when it was refused.
int openPage(uint16_t port, int receiveBuffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string handshake = "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string reply;
    char c = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
        close(fd);
        return -1;
    }
    while (reply.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) reply += c;
    if (reply.rfind("HTTP/1.1 101", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(LiveServer, PageThatStopsReadingGetsNothingMoreAndHoldsUpNeitherOtherPagesNorTheStop)
{
    Messages messages;
    live::Hub hub;
    hub.publishStatus({});
    auto server = std::make_unique<live::Server>(hub, "127.0.0.1", 0, messages.log());
    const int stuck = openPage(server->port(), 4096);
    ASSERT_GE(stuck, 0);

    // Long trace lines fill the page's socket buffers; the write that then
    // times out is the last one it gets.
    const std::string line(4000, 'x');
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (messages.text().find("stopped reading") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100; ++i) hub.addTrace(line);
        std::this_thread::sleep_for(50ms);  // paces the trace; the condition is the line above
    }
    EXPECT_NE(messages.text().find("page 1 stopped reading: it gets nothing more"), std::string::npos)
        << messages.text();

    // Another page still gets its first message: the status.
    const int reader = openPage(server->port(), 0);
    ASSERT_GE(reader, 0);
    uint8_t header[2] = {};
    EXPECT_EQ(read(reader, header, sizeof header), 2);
    EXPECT_EQ(header[0], 0x81) << "one whole text message";

    server.reset();
    close(reader);
    close(stuck);
}

}  // namespace
