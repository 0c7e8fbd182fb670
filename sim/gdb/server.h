// The GDB stub on a TCP port: one debugger at a time, its session driven
// from the thread that runs the target.
//
// The target calls poll() often while it runs (it never blocks) and
// stopped() whenever it halts; stopped() serves GDB until GDB lets the
// target go on. A GDB that connects to a running target has it halted
// first (poll() asks the target to halt, and the session starts at that
// stop), since GDB expects a halted target. A second connection is refused
// with a message. Bad input from the network never does more than end the
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "session.h"
#include "target.h"

namespace gdb {

struct ListenAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};
// "[HOST:]PORT" (an IPv6 host in brackets); the host is 127.0.0.1 unless
// given, port 0 picks a free one. Nothing when the text is not that.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

class Server {
public:
    using Log = std::function<void(const std::string&)>;

    // Listens on host:port (port 0: a free one). Throws std::runtime_error
    // naming the address when that fails. `stop`, when it turns true, ends
    // every wait.
    Server(Target& target, const std::string& host, uint16_t port, Log log,
           const std::atomic<bool>* stop = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:3333"
    const std::string& address() const { return address_; }
    // True when only this machine can reach the port.
    bool loopback() const { return loopback_; }
    bool connected() const { return client_ >= 0; }
    // A GDB is connected and its session has begun (at a stop of the target).
    bool inSession() const { return client_ >= 0 && session_ != nullptr; }

    // While the target runs; never blocks.
    void poll();
    // The target halted for `stop`. With `waitForGdb`, waits for a GDB to
    // connect when none is; without one, returns at once.
    void stopped(const Stop& stop, bool waitForGdb);
    // The run is over: a waiting GDB hears so, and the connection closes.
    void exited(int code);

private:
    void acceptClient();
    // Answers a connection beyond the first with an error and shuts it
    // down (closed by the server once the thread is joined); runs on a
    // thread of its own.
    static void refuse(int fd);
    // Reads what GDB sent and answers it; false when the connection closed.
    bool pump();
    void send(const std::string& bytes);
    void disconnect(const std::string& why);
    static bool waitReadable(int fd, int timeoutMs);

    Target& target_;
    Log log_;
    const std::atomic<bool>* stop_;
    int listener_ = -1;
    int client_ = -1;
    struct Refusal {
        int fd;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Connections being refused; beyond this many at once, one more is
    // closed without a word.
    static constexpr size_t kMaxRefusals = 4;
    std::list<Refusal> refusals_;
    uint16_t port_ = 0;
    std::string address_;
    bool loopback_ = true;
    bool halted_ = false;  // inside stopped()
    std::unique_ptr<Session> session_;
};

}  // namespace gdb
