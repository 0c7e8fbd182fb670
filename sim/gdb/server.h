// The GDB stub on a TCP port: one debugger at a time.
//
// A thread of the server's own accepts connections (refusing a second GDB
// with a message, so that a slow one never holds up the target), reads what
// GDB sends and hands it over through `post` to the thread that owns the
// target, where the session runs: every call on the Target and on the
// functions below happens there. A GDB that connects to a running target
// has it halted first, since GDB expects a halted target: its session
// begins at that stop. Bad input from the network never does more than end
// the connection.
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

#include "gdb/session.h"
#include "gdb/target.h"

namespace gdb {

class Server {
public:
    using Log = std::function<void(const std::string&)>;
    // Runs a job on the target's thread, in order, soon.
    using Post = std::function<void(std::function<void()>)>;

    // Listens on host:port (port 0: a free one). Throws std::runtime_error
    // naming the address when that fails.
    Server(Target& target, const std::string& host, uint16_t port, Log log, Post post);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:3333"
    const std::string& address() const { return address_; }
    // True when only this machine can reach the port.
    bool loopback() const { return loopback_; }

    // ---- the target's thread ----
    bool connected() const { return client_ >= 0; }
    // A GDB is connected and its session has begun (at a stop of the target).
    bool inSession() const { return client_ >= 0 && session_ != nullptr; }
    // The target stands still for `stop`: GDB hears it when it waits for a
    // stop, and a GDB that has just connected begins its session there.
    void stopped(const Stop& stop);
    // The run is over: a waiting GDB hears so, and the connection closes.
    void exited(int code);
    // Tells the target (through halt()) about a GDB that connects while it
    // runs; `stillAt` says whether the target stands still, and where.
    using Still = std::function<std::optional<Stop>()>;
    void onConnect(Still stillAt) { stillAt_ = std::move(stillAt); }

private:
    static constexpr size_t kMaxEarly = 64 * 1024;  // GDB's first packets are a few hundred bytes

    void hand(std::function<void()> job);
    void listen();  // the server's thread
    // Answers a connection beyond the first with an error and closes it;
    // runs on a thread of its own, so that a slow GDB holds up nobody.
    static void refuse(int fd);
    static bool waitReadable(int fd, int timeoutMs);
    // The target's thread.
    void accepted(int fd, const std::string& peer);
    void received(int fd, const std::string& bytes);
    void closed(int fd);
    void send(const std::string& bytes);
    void disconnect(const std::string& why);
    void begin(const Stop& stop);
    void afterSession();

    Target& target_;
    Log log_;
    Post post_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Still stillAt_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // ends the server's thread
    // Connections being refused; beyond this many at once, one more is
    // closed without a word.
    static constexpr int kMaxRefusals = 4;
    std::shared_ptr<std::atomic<int>> refusing_ = std::make_shared<std::atomic<int>>(0);
    uint16_t port_ = 0;
    std::string address_;
    bool loopback_ = true;
    std::thread thread_;
    std::atomic<int> accepted_{-1};  // the connection the server's thread reads

    // The target's thread.
    int client_ = -1;
    std::string early_;  // what GDB sent before its session began
    std::unique_ptr<Session> session_;
};

}  // namespace gdb
