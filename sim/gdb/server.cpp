#include "gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/address.h"

namespace gdb {

namespace {

std::string peerName(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::Server(Target& target, const std::string& host, uint16_t port, Log log, Post post)
    : target_(target), log_(std::move(log)), post_(std::move(post))
{
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) throw std::runtime_error(where + ": " + gai_strerror(gai));
    sockaddr_storage bound{};
    std::memcpy(&bound, found->ai_addr, found->ai_addrlen);
    socklen_t length = found->ai_addrlen;
    listener_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    freeaddrinfo(found);
    if (listener_ < 0) throw std::runtime_error(where + ": " + std::strerror(errno));
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener_, 2) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string why = std::strerror(errno);
        close(listener_);
        throw std::runtime_error("cannot listen on " + where + ": " + why);
    }
    address_ = peerName(bound);
    port_ = static_cast<uint16_t>(std::stoul(address_.substr(address_.rfind(':') + 1)));
    loopback_ = net::isLoopback(*reinterpret_cast<const sockaddr*>(&bound));
    thread_ = std::thread([this] { listen(); });
}

Server::~Server()
{
    *alive_ = false;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    if (client_ >= 0) close(client_);
    // A connection that the server's thread handed over and whose close was
    // still on its way.
    const int open = accepted_.load();
    if (open >= 0 && open != client_) close(open);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// Hands `job` to the target's thread; it does nothing once the server is gone.
void Server::hand(std::function<void()> job)
{
    post_([alive = alive_, job = std::move(job)] {
        if (*alive) job();
    });
}

void Server::listen()
{
    int client = -1;
    char buffer[4096];
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd >= 0 && client >= 0) {
                const std::string who = peerName(peer);
                hand([this, who] { log_("refused a GDB connection from " + who + ": one GDB at a time"); });
                // On a thread of its own: the refusal waits for the client's
                // first packet, which a slow client may never send, and the
                // attached GDB must not wait with it.
                if (refusing_->load() >= kMaxRefusals) {
                    close(fd);
                } else {
                    ++*refusing_;
                    std::thread([fd, refusing = refusing_] {
                        refuse(fd);
                        --*refusing;
                    }).detach();
                }
            } else if (fd >= 0) {
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                client = fd;
                accepted_ = fd;
                hand([this, fd, who = peerName(peer)] { accepted(fd, who); });
            }
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
                hand([this, fd = client, bytes = std::string(buffer, static_cast<size_t>(n))] { received(fd, bytes); });
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // From here on the connection is the target thread's to close.
                hand([this, fd = client] { closed(fd); });
                client = -1;
            }
        }
    }
}

void Server::refuse(int fd)
{
    // GDB shows an error reply to its first packet as the reason; it sends
    // that packet as soon as it has connected.
    using Kind = Framer::Event::Kind;
    Framer framer;
    bool packet = false;
    char buffer[512];
    // Up to a second for it, however the client paces its bytes.
    for (int waits = 0; !packet && waits < 10; ++waits) {
        if (!waitReadable(fd, 100)) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const Kind kind = framer.feed(buffer[i]).kind;
            packet = packet || kind == Kind::Packet || kind == Kind::BadPacket || kind == Kind::Overlong;
        }
    }
    const std::string text = "+" + framePacket("E.another GDB is attached to this panel: one at a time");
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // Closed with unread input, the socket would be reset and the reply lost:
    // read what GDB sends until it closes too (or briefly falls silent).
    for (int waits = 0; waits < 10 && waitReadable(fd, 100); ++waits)
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    close(fd);
}

bool Server::waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void Server::accepted(int fd, const std::string& peer)
{
    client_ = fd;
    session_.reset();
    early_.clear();
    log_("GDB connected from " + peer);
    // GDB starts on a halted target; its session begins at that stop.
    if (const std::optional<Stop> still = stillAt_ ? stillAt_() : std::nullopt) {
        begin(*still);
    } else {
        target_.halt();
    }
}

void Server::received(int fd, const std::string& bytes)
{
    if (fd != client_) return;
    if (!session_) {
        // GDB asks at once; it is answered once the target has halted.
        if (early_.size() < kMaxEarly) early_ += bytes;
        return;
    }
    std::string out;
    session_->receive(bytes, out);
    send(out);
    afterSession();
}

void Server::closed(int fd)
{
    if (fd == client_) disconnect("GDB closed the connection; the panel runs on");
    close(fd);
    int expected = fd;
    accepted_.compare_exchange_strong(expected, -1);
}

void Server::begin(const Stop& stop)
{
    session_ = std::make_unique<Session>(target_, stop);
    if (early_.empty()) return;
    std::string out;
    session_->receive(std::exchange(early_, std::string()), out);
    send(out);
    afterSession();
}

void Server::afterSession()
{
    if (!session_) return;
    if (session_->state() == Session::State::Detached) disconnect("GDB detached; the panel runs on");
    else if (session_->state() == Session::State::Ended) disconnect("GDB ended the run");
}

void Server::send(const std::string& bytes)
{
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) > 0) continue;
        }
        disconnect("lost the GDB connection");
    }
}

void Server::disconnect(const std::string& why)
{
    if (client_ < 0) return;
    if (session_) session_->detach();
    session_.reset();
    early_.clear();
    // The server's thread sees the end of the connection and hands it back
    // to be closed.
    shutdown(client_, SHUT_RDWR);
    client_ = -1;
    log_(why);
}

void Server::stopped(const Stop& stop)
{
    if (client_ < 0) return;
    if (!session_) {
        begin(stop);
        return;
    }
    std::string out;
    session_->stopped(stop, out);
    send(out);
    afterSession();
}

void Server::exited(int code)
{
    if (client_ < 0) return;
    if (session_) {
        Stop stop;
        stop.reason = Stop::Reason::Exited;
        stop.exitCode = code;
        std::string out;
        session_->stopped(stop, out);
        send(out);
    }
    disconnect("the run is over; GDB let go");
}

}  // namespace gdb
