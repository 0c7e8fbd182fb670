// The live view's server: a page that stops reading (once a write to it
// times out it gets nothing more, the other pages go on, and the server
// stops without waiting on it), and crafted requests and WebSocket frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "live/hub.h"
#include "live/server.h"

namespace {

using namespace std::chrono_literals;

// What the server logs, from any of its threads.
class Messages {
public:
    // The returned function captures this object, so Messages has to outlive the server it is
    // handed to; the tests declare it before the server for that reason.
    sim::Log log()
    {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            text_ += line + "\n";
        };
    }
    // The text is returned as a copy made under the lock, so the caller can search it while the
    // server's threads append more lines.
    std::string text() const
    {
        const std::lock_guard lock(mutex_);
        return text_;
    }

private:
    // Mutable so that the const text() can take the same lock as the logging function.
    mutable std::mutex mutex_;
    std::string text_;
};

// A WebSocket on /live, its handshake answered; -1 when it was refused.
int openPage(uint16_t port, int receiveBuffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The small buffer is set before connect, because TCP settles the window it offers while
    // connecting; 0 leaves the system's default size.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string handshake = "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // The reply is read one byte at a time up to the blank line, so that a frame the server sends
    // right behind its handshake stays in the socket for the test to read.
    std::string reply;
    char c = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
        close(fd);
        return -1;
    }
    while (reply.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) reply += c;
    // rfind with position 0 can match only at the start, so this asks whether the reply begins
    // with the 101 status line.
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
    // A status is published before any page connects, so the hub holds one that a page opened
    // later receives as its first message.
    hub.publishStatus({});
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() then tells
    // which one it was.
    auto server = std::make_unique<live::Server>(hub, "127.0.0.1", 0, messages.log());
    const int stuck = openPage(server->port(), 4096);
    ASSERT_GE(stuck, 0);

    // Long trace lines fill the page's socket buffers; the write that then
    // times out is the last one it gets.
    const std::string line(4000, 'x');
    // The deadline ends the loop when the message never comes; the expectation after the loop then
    // fails with the whole log instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (messages.text().find("stopped reading") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        // One round is 100 lines of 4000 bytes, 400,000 bytes in all, far more than the page's
        // 4096-byte receive buffer is asked to take.
        for (int i = 0; i < 100; ++i) hub.addTrace(line);
        std::this_thread::sleep_for(50ms);  // paces the trace; the condition is the line above
    }
    // The stuck page was the first to connect, so the log calls it page 1.
    EXPECT_NE(messages.text().find("page 1 stopped reading: it gets nothing more"), std::string::npos)
        << messages.text();

    // Another page still gets its first message: the status.
    const int reader = openPage(server->port(), 0);
    ASSERT_GE(reader, 0);
    // The two bytes are a frame's fixed header; 0x81 is the final-fragment bit 0x80 with opcode 1,
    // text.
    uint8_t header[2] = {};
    EXPECT_EQ(read(reader, header, sizeof header), 2);
    EXPECT_EQ(header[0], 0x81) << "one whole text message";

    // The server is stopped while the stuck socket is still open and unread. Closing that socket
    // first would make a pending write fail at once, and the test would no longer show that the
    // stop does not wait for the page.
    server.reset();
    close(reader);
    close(stuck);
}

}  // namespace

namespace {

// A connection to the server on loopback; -1 when it cannot connect.
int connectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Reads give up after ten seconds, so a server that never answers shows up as a failed
    // expectation and not as a test that hangs.
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status code of the reply to `request`, and the socket left open when
// it was 101 (else closed, -1).
std::pair<int, int> request(uint16_t port, const std::string& text)
{
    const int fd = connectTo(port);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {-1, -1};
    // As in openPage, reading byte by byte leaves the frames that follow a 101 reply in the socket
    // for awaitCloseOrPong.
    std::string reply;
    char c = 0;
    while (reply.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) reply += c;
    // The status starts after the nine characters of "HTTP/1.1 "; a reply that does not begin with
    // them, or no reply at all, gives 0.
    const int status = reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
    if (status == 101) return {status, fd};
    close(fd);
    return {status, -1};
}

// Builds a WebSocket handshake in which one part at a time can be wrong. An empty origin leaves
// the Origin header out altogether, which is a different case from sending the text "null".
std::string upgrade(const std::string& method, const std::string& host, const std::string& origin,
                    const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==")
{
    return method + " /live HTTP/1.1\r\nHost: " + host + "\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
           "\r\n\r\n";
}

// A frame as a client sends it: masked unless told otherwise.
std::string frame(uint8_t first, const std::string& payload, bool masked = true, uint64_t declared = UINT64_MAX)
{
    // UINT64_MAX stands for the payload's real size. Another value goes into the header as it is,
    // so a test can announce 1 GiB while sending no payload byte.
    const uint64_t length = declared == UINT64_MAX ? payload.size() : declared;
    std::string out(1, static_cast<char>(first));
    const char mask = masked ? '\x80' : 0;
    // WebSocket lengths have three forms: up to 125 in the second byte itself, 126 followed by two
    // bytes, or 127 followed by eight, the high byte first. A masked payload of 65 bytes gives
    // 0x80 | 65 = 0xC1; one of 126 bytes gives 0xFE, 0x00, 0x7E.
    if (length < 126) {
        out += static_cast<char>(mask | static_cast<char>(length));
    } else if (length < 65536) {
        out += static_cast<char>(mask | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(key, 4);
    // Masking XORs each payload byte with the key byte at its position modulo 4; the receiver
    // undoes it with the same XOR.
    for (size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return out;
}

// The server's frames until a close or a pong: the close code (0 for a
// pong, -1 when the connection ended without either), and a pong's payload.
std::pair<int, std::string> awaitCloseOrPong(int fd)
{
    for (;;) {
        uint8_t header[2];
        // MSG_WAITALL gathers both bytes even if they arrive apart. A closed connection or the
        // ten-second timeout yields fewer, which ends the wait with -1.
        if (recv(fd, header, 2, MSG_WAITALL) != 2) return {-1, ""};
        // The low seven bits are the length or the marker 126 or 127. No mask key is read after
        // it, since a server sends its frames unmasked.
        uint64_t length = header[1] & 0x7F;
        if (length >= 126) {
            uint8_t more[8];
            const int n = length == 126 ? 2 : 8;
            if (recv(fd, more, static_cast<size_t>(n), MSG_WAITALL) != n) return {-1, ""};
            length = 0;
            // The extended length comes high byte first: 0x01, 0x00 gives 1 << 8 | 0 = 256.
            for (int i = 0; i < n; ++i) length = length << 8 | more[i];
        }
        std::string payload(static_cast<size_t>(length), '\0');
        if (length > 0 && recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(length))
            return {-1, ""};
        // The low four bits are the opcode. Frames that are neither close nor pong, such as the
        // status each new page gets, are read whole and passed over, so the next header is found
        // at the right byte.
        const int opcode = header[0] & 0x0F;
        // A close frame carries its code in two bytes, the high one first: 0x03, 0xE8 is 3 * 256 +
        // 232 = 1000. 1005 is the protocol's code for a close that carried none.
        if (opcode == 8)
            return {payload.size() >= 2 ? static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]) : 1005, ""};
        if (opcode == 10) return {0, payload};
    }
}

// Starts a server of its own for each test, on a free loopback port, with a status already
// published. The host text is the address and port a well-behaved client would name.
class LiveServerRequests : public testing::Test {
protected:
    LiveServerRequests()
    {
        hub.publishStatus({});
        server = std::make_unique<live::Server>(hub, "127.0.0.1", 0, messages.log());
        host = "127.0.0.1:" + std::to_string(server->port());
    }
    // The server and its threads are stopped here, before any member goes, because it was given
    // the hub and the log function that writes to messages.
    ~LiveServerRequests() override { server.reset(); }
    Messages messages;
    live::Hub hub;
    std::unique_ptr<live::Server> server;
    std::string host;
};

TEST_F(LiveServerRequests, OnlyRequestsThatNameTheListeningAddressAreAnswered)
{
    const std::string port = std::to_string(server->port());
    // Refusals have an order the cases pin down: a foreign Host gets 421 even when the Origin
    // agrees with it, a right Host with a foreign Origin gets 403, and a method other than GET on
    // the WebSocket path gets 405. The Host must match in its port too, so leaving the port out or
    // putting a 1 before it is refused, while upper case in localhost is accepted. A missing
    // Origin is accepted; "null" and https are not.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 421},
        {"GET /screenshot.png HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 421},
        {"GET /live.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n\r\n", 421},
        {"GET / HTTP/1.0\r\n\r\n", 421},
        {upgrade("GET", "evil.example:" + port, "http://evil.example:" + port), 421},
        {upgrade("GET", host, "http://evil.example:" + port), 403},
        {upgrade("GET", host, "https://" + host), 403},
        {upgrade("GET", host, "null"), 403},
        {upgrade("POST", host, ""), 405},
        {upgrade("PUT", host, "http://" + host), 405},
        {upgrade("GET", host, "http://" + host), 101},
        {upgrade("GET", "localhost:" + port, "http://localhost:" + port), 101},
        {upgrade("GET", host, ""), 101},
    };
    for (const auto& c : cases) {
        const auto [status, fd] = request(server->port(), c.request);
        EXPECT_EQ(status, c.status) << c.request;
        if (fd >= 0) close(fd);
    }
}

TEST_F(LiveServerRequests, FailedHandshakesTakeNoPageSlot)
{
    // civetweb cannot answer a key of 64 bytes or more.
    for (size_t i = 0; i < live::Server::kMaxPages + 4; ++i) {
        const auto [status, fd] = request(server->port(), upgrade("GET", host, "", std::string(64, 'k')));
        EXPECT_NE(status, 101);
        if (fd >= 0) close(fd);
    }
    // The sockets are kept open, because a page holds its slot for as long as it is connected.
    std::vector<int> pages;
    for (size_t i = 0; i < live::Server::kMaxPages; ++i) {
        const auto [status, fd] = request(server->port(), upgrade("GET", host, ""));
        EXPECT_EQ(status, 101) << "page " << i;
        if (fd >= 0) pages.push_back(fd);
    }
    // Every slot taken: one more is refused; one closed gives its slot back.
    EXPECT_NE(request(server->port(), upgrade("GET", host, "")).first, 101);
    ASSERT_FALSE(pages.empty());
    const int last = pages.back();
    pages.pop_back();
    // 0x88 is a final frame with opcode 8, close, and its payload is the code 1000, which the
    // server is expected to send back.
    const std::string bye = frame(0x88, std::string("\x03\xE8", 2));
    ASSERT_EQ(write(last, bye.data(), bye.size()), static_cast<ssize_t>(bye.size()));
    EXPECT_EQ(awaitCloseOrPong(last).first, 1000);
    close(last);
    int status = 0;
    // The slot may come free a little after the close was answered, so the handshake is tried up
    // to 100 times, 20 ms apart, about two seconds in all.
    for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
        const auto reply = request(server->port(), upgrade("GET", host, ""));
        status = reply.first;
        if (reply.second >= 0) pages.push_back(reply.second);
        if (status != 101) std::this_thread::sleep_for(20ms);  // the close is handled on the server's thread
    }
    EXPECT_EQ(status, 101);
    for (const int fd : pages) close(fd);
}

TEST_F(LiveServerRequests, FramesThatBreakTheRulesCloseThePageAtTheirHeader)
{
    // The largest message a page may send is 64 bytes, so 65 is refused whether it comes in one
    // frame or as 40 + 25 in fragments, while 64 passes. In the first byte 0x80 marks the last
    // fragment, 0x40 and 0x10 are reserved bits, and the low four bits are the opcode: 0xC1 is
    // 0x81 with 0x40 set. Control frames may be neither fragmented nor longer than 125 bytes. The
    // 14 bytes of the oversized cases are a full header: 2 + 8 for the length + 4 for the mask.
    const struct {
        const char* what;
        std::string bytes;
        int close;  // the code the server closes with; 0: it answers a pong and stays
        std::string pong;
    } cases[] = {
        {"a header that declares 1 GiB", frame(0x81, "", true, 1ull << 30).substr(0, 14), 1009, ""},
        {"a header that declares 2^63 bytes", frame(0x82, "", true, 1ull << 63).substr(0, 14), 1009, ""},
        {"a text message of 65 bytes", frame(0x81, std::string(65, 'x')), 1009, ""},
        {"fragments of 65 bytes in all", frame(0x01, std::string(40, 'x')) + frame(0x80, std::string(25, 'x')), 1009, ""},
        {"an unmasked frame", frame(0x81, "pause", false), 1002, ""},
        {"reserved bit 1", frame(0xC1, "pause"), 1002, ""},
        {"reserved bit 3", frame(0x91, "pause"), 1002, ""},
        {"opcode 3", frame(0x83, "pause"), 1002, ""},
        {"a continuation of nothing", frame(0x80, "pause"), 1002, ""},
        {"a ping of 126 bytes", frame(0x89, std::string(126, 'p')), 1002, ""},
        {"a fragmented ping", frame(0x09, "p"), 1002, ""},
        {"a close", frame(0x88, std::string("\x03\xE8", 2)), 1000, ""},
        {"a ping", frame(0x89, "are you there"), 0, "are you there"},
        {"a message in fragments, then a ping", frame(0x01, "pa") + frame(0x80, "use") + frame(0x89, "x"), 0, "x"},
        {"a message of 64 bytes, then a ping", frame(0x81, std::string(64, 'x')) + frame(0x89, "y"), 0, "y"},
    };
    for (const auto& c : cases) {
        // Each case needs a new connection, since most of them end with the server closing the
        // page.
        const auto [status, fd] = request(server->port(), upgrade("GET", host, ""));
        ASSERT_EQ(status, 101) << c.what;
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.what;
        // For an accepted message the ping behind it is the proof: the pong shows that the server
        // read past the message and kept the page open.
        const auto [code, pong] = awaitCloseOrPong(fd);
        EXPECT_EQ(code, c.close) << c.what;
        EXPECT_EQ(pong, c.pong) << c.what;
        close(fd);
    }
}

}  // namespace
