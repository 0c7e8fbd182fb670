#include "server.h"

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

bool isLoopback(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text)
{
    ListenAddress a;
    std::string_view port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        if (host.find(':') != std::string_view::npos && text.front() != '[') return std::nullopt;
        a.host = std::string(host);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(number);
    return a;
}

Server::Server(Target& target, const std::string& host, uint16_t port, Log log, const std::atomic<bool>* stop)
    : target_(target), log_(std::move(log)), stop_(stop)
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
    if (bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 || listen(listener_, 2) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const std::string why = std::strerror(errno);
        close(listener_);
        throw std::runtime_error("cannot listen on " + where + ": " + why);
    }
    address_ = peerName(bound);
    port_ = static_cast<uint16_t>(std::stoul(address_.substr(address_.rfind(':') + 1)));
    loopback_ = isLoopback(bound);
}

Server::~Server()
{
    for (Refusal& r : refusals_) {
        shutdown(r.fd, SHUT_RDWR);  // ends its waits at once
        r.thread.join();
        close(r.fd);
    }
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
}

void Server::acceptClient()
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
        log_("refused a GDB connection from " + peerName(peer) + ": one GDB at a time");
        // On a thread of its own: the refusal waits for the client's first
        // packet, which a slow client may never send, and the emulator's
        // thread must not wait with it.
        refusals_.remove_if([](Refusal& r) {
            if (!r.done->load()) return false;
            r.thread.join();
            close(r.fd);
            return true;
        });
        if (refusals_.size() >= kMaxRefusals) {
            close(fd);
            return;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        refusals_.push_back({fd, std::thread([fd, done] {
                                 refuse(fd);
                                 done->store(true);
                             }),
                             done});
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    session_.reset();
    log_("GDB connected from " + peerName(peer));
    // GDB starts on a halted target; its session begins at that stop.
    if (!halted_) target_.halt();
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
}

bool Server::waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void Server::send(const std::string& bytes)
{
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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

bool Server::pump()
{
    char buffer[4096];
    // Not past a detach or a kill: GDB closes right after them, and the
    // close is not the goodbye.
    const auto talking = [this] {
        return session_ && session_->state() != Session::State::Detached && session_->state() != Session::State::Ended;
    };
    for (int reads = 0; reads < 16 && client_ >= 0 && talking(); ++reads) {
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        std::string out;
        session_->receive(std::string_view(buffer, static_cast<size_t>(n)), out);
        send(out);
    }
    return true;
}

void Server::disconnect(const std::string& why)
{
    if (client_ < 0) return;
    if (session_) session_->detach();
    session_.reset();
    close(client_);
    client_ = -1;
    log_(why);
}

void Server::poll()
{
    acceptClient();
    if (client_ < 0 || !session_) return;
    if (!pump()) disconnect("GDB closed the connection; the panel runs on");
    else if (session_ && session_->state() == Session::State::Detached) disconnect("GDB detached; the panel runs on");
}

void Server::stopped(const Stop& stop, bool waitForGdb)
{
    halted_ = true;
    struct Running {
        bool& halted;
        ~Running() { halted = false; }
    } running{halted_};
    if (client_ < 0 && waitForGdb) {
        log_("waiting for GDB on " + address_);
        while (client_ < 0) {
            if (stop_ != nullptr && stop_->load()) return;
            if (waitReadable(listener_, 100)) acceptClient();
        }
    }
    if (client_ < 0) return;
    if (session_) {
        std::string out;
        session_->stopped(stop, out);
        send(out);
    } else {
        session_ = std::make_unique<Session>(target_, stop);
    }
    while (client_ >= 0 && session_ && session_->state() == Session::State::Halted) {
        if (stop_ != nullptr && stop_->load()) return;
        pollfd fds[2] = {{client_, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[1].revents & POLLIN) acceptClient();
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pump())
            disconnect("GDB closed the connection; the panel runs on");
    }
    if (!session_) return;
    if (session_->state() == Session::State::Detached) disconnect("GDB detached; the panel runs on");
    else if (session_->state() == Session::State::Ended) disconnect("GDB ended the run");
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
