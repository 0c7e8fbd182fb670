/*
 * Runs the live view over civetweb, whose worker threads call the free handlers below, which pass
 * each call on to the Server. A WebSocket passes the address checks in onRequest and onConnect,
 * holds a reserved slot, and becomes a Page in onReady. From then on two threads serve it: its
 * worker stays in readLoop, turning frames into commands for the hub, and its sender runs
 * sendLoop, writing what the hub has for that page. The page map, reservations and statistics
 * share mutex_. A sender takes that mutex after writing, so whoever joins a sender must have let
 * go of it first.
 */
#include "live/server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "live/assets.h"
#include "live/png_bytes.h"
#include "panel.h"
#include "live/png_bytes.h"
#include "live/protocol.h"
#include "live/websocket_frames.h"

namespace live {

namespace {

// Finds the Server through the context's user data, which is the `this` that the constructor puts
// into mg_init_data. That lets plain functions serve as callbacks without a global.
Server& serverOf(const mg_connection* conn)
{
    return *static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
}

// civetweb reads the result: 0 lets the handshake go on, anything else refuses it.
int connectHandler(const mg_connection* conn, void*) { return serverOf(conn).onConnect(conn); }
void readyHandler(mg_connection* conn, void*) { serverOf(conn).onReady(conn); }
int dataHandler(mg_connection* conn, int bits, char* data, size_t length, void*)
{
    return serverOf(conn).onData(conn, bits, data, length);
}
void closeHandler(const mg_connection* conn, void*) { serverOf(conn).onClose(conn); }
int screenshotHandler(mg_connection* conn, void*) { return serverOf(conn).onScreenshot(conn); }
int widgetsHandler(mg_connection* conn, void*) { return serverOf(conn).onInspected(conn, true); }
int queueHandler(mg_connection* conn, void*) { return serverOf(conn).onInspected(conn, false); }
int requestHandler(mg_connection* conn) { return serverOf(conn).onRequest(conn); }
void closedHandler(const mg_connection* conn) { serverOf(conn).onClosed(conn); }
int assetHandler(mg_connection* conn, void*) { return serverOf(conn).onAsset(conn); }
int jsonHandler(mg_connection* conn, void*) { return serverOf(conn).onJson(conn); }

// civetweb's own messages (a refused connection, a bad request) say nothing
// the user can act on; the server's errors are reported by the caller.
int quietLog(const mg_connection*, const char*) { return 1; }

// Sends a whole response and announces the end of the connection, matching the keep-alive option
// set in the constructor. A HEAD request gets the same headers, Content-Length of the absent body
// included, and no body.
void reply(mg_connection* conn, int status, const char* type, const void* data, size_t length)
{
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              status, mg_get_response_code_text(conn, status), type, length);
    const char* method = mg_get_request_info(conn)->request_method;
    if (method == nullptr || std::strcmp(method, "HEAD") != 0) mg_write(conn, data, length);
}

}  // namespace

// Starts listening, learns the real port, then builds the address check and registers the paths.
// The context gets `this`, so the Server has to stay at one address while civetweb runs.
Server::Server(Hub& hub, const std::string& host, uint16_t port, sim::Log log)
    : hub_(hub), log_(std::move(log)), host_(host)
{
    mg_init_library(0);
    const std::string listen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                               std::to_string(port);
    const std::string threads = std::to_string(kThreads);
    // Pairs of name and value, ended by a null pointer. The strings `listen` and `threads` must
    // outlive the mg_start2 call, which reads them through these pointers.
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", threads.c_str(),
                             "request_timeout_ms", "10000", "enable_keep_alive", "no", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = quietLog;
    callbacks.begin_request = requestHandler;
    callbacks.connection_closed = closedHandler;
    mg_init_data init{&callbacks, this, options};
    char errorText[256] = "";
    unsigned errorCode = 0;
    mg_error_data error{&errorCode, errorText, sizeof errorText};
    context_ = mg_start2(&init, &error);
    // The destructor does not run for a constructor that throws, so the library's initialisation
    // is undone here.
    if (context_ == nullptr) {
        mg_exit_library();
        throw sim::Error("--serve " + listen + ": cannot listen: " + (errorText[0] ? errorText : "unknown error"));
    }
    mg_server_port ports[4];
    // With port 0 the system picks the port, and its number exists only once the socket listens.
    // It is read back here because the address check, url() and knock() need the real one.
    const int n = mg_get_server_ports(context_, 4, ports);
    if (n > 0) port_ = static_cast<uint16_t>(ports[0].port);
    check_ = std::make_unique<AddressCheck>(host, port_);
    // The `$` ends a pattern, so "/queue.json$" does not match a longer path. The last handler,
    // "/", takes what the others leave, and onAsset answers it with an asset or a 404. Both JSON
    // paths share one handler, which tells them apart by the path.
    mg_set_websocket_handler(context_, "/live", connectHandler, readyHandler, dataHandler, closeHandler, nullptr);
    mg_set_request_handler(context_, "/screenshot.png$", screenshotHandler, nullptr);
    mg_set_request_handler(context_, "/widgets.json$", widgetsHandler, nullptr);
    mg_set_request_handler(context_, "/queue.json$", queueHandler, nullptr);
    mg_set_request_handler(context_, "/pages.json$", jsonHandler, nullptr);
    mg_set_request_handler(context_, "/symbols.json$", jsonHandler, nullptr);
    mg_set_request_handler(context_, "/", assetHandler, nullptr);
}

// The order matters: stopping_ is set before the wake, so that a woken sender sees it, and the
// senders are joined before mg_stop ends the workers.
Server::~Server()
{
    // Each sender makes one more pass, so that its page sees how the run
    // ended, and stops; then the connections close.
    stopping_ = true;
    hub_.wake();
    // Taking the pages out of pages_ lets them be finished without the mutex, which their senders
    // need to complete a pass. The local map also keeps each Page alive until mg_stop has
    // returned, because read loops on the workers still refer to them. An onClose that comes
    // meanwhile finds no entry and returns.
    std::map<const mg_connection*, std::unique_ptr<Page>> pages;
    {
        const std::lock_guard lock(mutex_);
        pages.swap(pages_);
    }
    for (auto& [conn, page] : pages) finish(*page);
    // civetweb's listener looks at its stop flag only between polls of
    // two seconds: a connection of our own ends the poll under way.
    std::atomic<bool> stopped{false};
    std::thread waker([this, &stopped] {
        while (!stopped) {
            knock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Waits for civetweb's threads to end, so the waker has to keep knocking until this returns;
    // only then is it told to stop.
    mg_stop(context_);
    stopped = true;
    waker.join();
    mg_exit_library();
}

void Server::knock() const
{
    std::string host = host_;
    // A wildcard address is one to listen on, not one to connect to, so the loopback address of
    // the same family stands in for it.
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || found == nullptr) return;
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connection's arrival is all that is wanted, so its result is ignored and nothing is
    // sent. The waker tries again 20 ms later anyway.
    if (fd >= 0) {
        (void)connect(fd, found->ai_addr, found->ai_addrlen);
        close(fd);
    }
    freeaddrinfo(found);
}

// Ends a page's sender and waits for it. The flag comes before the join, or the sender would go on
// looping. The wait can last as long as the pass under way, a blocked write included. Call it
// without mutex_ held, since sendTo locks it, and before the Page is destroyed, since destroying a
// joinable std::thread terminates the program.
void Server::finish(Page& page)
{
    page.closing = true;
    if (page.sender.joinable()) page.sender.join();
}

std::string Server::url() const
{
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

Server::Stats Server::stats() const
{
    // Senders add to several fields under this lock, so the copy never shows half of one pass.
    const std::lock_guard lock(mutex_);
    return stats_;
}

// Every request, before civetweb handles it: only requests that name this
// server's address, and WebSocket upgrades only with GET.
int Server::onRequest(mg_connection* conn)
{
    // Returning 0 hands the request on to its handler. A returned status tells civetweb that the
    // reply has already been sent.
    const mg_request_info* request = mg_get_request_info(conn);
    const char* host = mg_get_header(conn, "Host");
    if (!check_->hostAccepted(host)) {
        log_.line("live view: refused a request for another host (" + std::string(host ? host : "none") +
                  "): only " + check_->hosts().front() + " is served");
        const char text[] = "this server answers only for the address it listens on\n";
        reply(conn, 421, "text/plain", text, sizeof text - 1);
        return 421;
    }
    const char* upgrade = mg_get_header(conn, "Upgrade");
    if (upgrade != nullptr && mg_strcasecmp(upgrade, "websocket") == 0 &&
        (request->request_method == nullptr || std::strcmp(request->request_method, "GET") != 0)) {
        const char text[] = "a WebSocket is opened with GET\n";
        reply(conn, 405, "text/plain", text, sizeof text - 1);
        return 405;
    }
    return 0;
}

// A page of another site could open the WebSocket too, by the name of this
// address: only pages served from this address (or clients that name no
// origin) may connect.
int Server::onConnect(const mg_connection* conn)
{
    auto* c = const_cast<mg_connection*>(conn);
    const char* origin = mg_get_header(conn, "Origin");
    if (stopping_ || !check_->originAccepted(origin, mg_get_header(conn, "Host"))) {
        if (!stopping_)
            log_.line("live view: refused a WebSocket from the page of another site (" + std::string(origin) + ")");
        const char text[] = "refused\n";
        reply(c, 403, "text/plain", text, sizeof text - 1);
        return 1;
    }
    // The slot is held from here, and becomes the page's once its handshake
    // has been answered (onReady); however the connection ends before
    // that, onClosed gives it back.
    {
        const std::lock_guard lock(mutex_);
        // Handshakes under way count as well, or several arriving together could all pass: with 22
        // pages and 2 reservations the sum is 24, and the next one is refused.
        if (pages_.size() + reserved_.size() < kMaxPages) {
            reserved_.insert(conn);
            return 0;
        }
        refuseFull();
    }
    const char text[] = "too many pages watch the panel\n";
    reply(c, 503, "text/plain", text, sizeof text - 1);
    return 1;
}

// Call with mutex_ held, which guards full_. The flag is cleared when a page or a reservation goes
// away, so the next time the server fills up is logged again.
void Server::refuseFull()
{
    // Said once while full: a refused page keeps trying to connect.
    if (!full_)
        log_.line("live view: refused a page: " + std::to_string(kMaxPages) + " pages already watch the panel");
    full_ = true;
}

namespace {

// The socket of a WebSocket connection, found by its two addresses: civetweb
// has no accessor, and the server reads the frames itself.
int socketOf(const mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers.
        if (end == entry->d_name || *end != '\0') continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // A listening socket has no peer, so getpeername fails and it is passed over here.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        int localPort = 0, peerPort = 0;
        if (peer.ss_family == AF_INET) {
            const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
            inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
            peerPort = ntohs(p.sin_port);
            localPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
            inet_ntop(AF_INET6, &p.sin6_addr, text, sizeof text);
            peerPort = ntohs(p.sin6_port);
            localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
        } else {
            continue;
        }
        // Both ports are compared because a client in this same process, such as knock(), has a
        // socket with the ends swapped. For a client on port 50000 and a server on 8080, the
        // accepted socket has local 8080 and peer 50000; the client's own has local 50000 and peer
        // 8080.
        if (peerPort == request->remote_port && localPort == request->server_port &&
            std::strcmp(text, request->remote_addr) == 0) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(fds);
    return found;
}

void sendClose(mg_connection* conn, uint16_t code)
{
    // The close code travels high byte first: 1000 is 0x03E8 and goes out as 0x03, 0xE8.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload, sizeof payload);
}

}  // namespace

// Turns the reservation into a page and then stays in readLoop for as long as the page is open,
// which is what occupies a worker thread per page.
void Server::onReady(mg_connection* conn)
{
    const int fd = socketOf(conn);
    Page* p = nullptr;
    {
        // The reservation is dropped and the page added under one lock, so no other handshake can
        // take the slot in between.
        const std::lock_guard lock(mutex_);
        reserved_.erase(conn);
        if (!stopping_ && fd >= 0 && pages_.size() < kMaxPages) {
            auto page = std::make_unique<Page>();
            page->conn = conn;
            page->id = hub_.connect();
            p = page.get();
            pages_[conn] = std::move(page);
            // Started last, since the sender uses conn and id at once. It may keep the plain
            // pointer: moving the unique_ptr, as onClose and the destructor do, does not move the
            // Page.
            p->sender = std::thread([this, p] { sendLoop(*p); });
        } else if (!stopping_ && fd >= 0) {
            refuseFull();
        }
    }
    if (p == nullptr) {
        // The server is stopping, or the socket is unknown.
        sendClose(conn, fd >= 0 ? kCloseTryLater : kCloseProtocolError);
    } else {
        readLoop(*p, fd);
    }
    // civetweb's own read loop, which follows, sees the end of the input at
    // once and closes the connection (onClose).
    if (fd >= 0) shutdown(fd, SHUT_RD);
}

void Server::readLoop(Page& page, int fd)
{
    FrameReader reader(kMaxCommand);
    std::vector<FrameReader::Message> messages;
    uint8_t buffer[4096];
    while (!stopping_ && !page.closing) {
        pollfd poller{fd, POLLIN, 0};
        // A stop is seen within a poll: Ctrl-C ends panel-sim at once.
        const int ready = poll(&poller, 1, 50);
        // An interrupted poll also gives a negative result, but falls through to the next line and
        // is tried again after the flags are checked. A timeout gives 0 and goes the same way.
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;  // the page went away
        messages.clear();
        std::string why;
        uint16_t code = 0;
        const bool ok = reader.feed(buffer, static_cast<size_t>(got), messages, &why, &code);
        // Messages that feed delivered are handled even if it also reports a failure. If one of
        // them ends the page, the loop returns before the failure is logged or its code sent.
        for (const FrameReader::Message& m : messages)
            if (!onMessage(page, m)) return;
        if (!ok) {
            log_.line("live view: page " + std::to_string(page.id) + ": closed for a " + why);
            sendClose(page.conn, code);
            return;
        }
    }
    if (stopping_) sendClose(page.conn, kCloseNormal);
}

bool Server::onMessage(Page& page, const FrameReader::Message& message)
{
    using Kind = FrameReader::Message::Kind;
    switch (message.kind) {
    case Kind::Close:
        sendClose(page.conn, kCloseNormal);
        return false;
    case Kind::Ping:
        // A pong has to carry the ping's payload back unchanged.
        mg_websocket_write(page.conn, MG_WEBSOCKET_OPCODE_PONG, message.payload.data(), message.payload.size());
        return true;
    case Kind::Pong:
        return true;
    case Kind::Binary:
    case Kind::Text:
        break;
    }
    if (page.stalled) return false;  // closes it: the page connects again and starts afresh
    std::string why;
    // From here on a bad message costs the page just that message: `why` is filled in, the line
    // below logs it, and the result stays true. The texts are noun phrases because they follow
    // "dropped a".
    if (message.kind != Kind::Text) {
        why = "message that is not a text message";
    } else if (const auto [width, height] = hub_.size();
               const auto command = parseCommand(message.payload, width, height, &why)) {
        // Acknowledgements pass even in view-only mode, because the hub limits the updates in
        // flight by them; without them a watching page would stop getting the display.
        if (!viewOnly_ || command->kind == Command::Kind::Ack) {
            hub_.post(page.id, *command);
            return true;
        }
        why = "command of a page that may only watch (--view-only)";
    }
    log_.line("live view: page " + std::to_string(page.id) + ": dropped a " + why);
    return true;
}

// Returning 0 makes civetweb close the connection.
int Server::onData(mg_connection*, int, const char*, size_t)
{
    // Only what a client sent before its handshake was answered reaches
    // civetweb's reader: the page broke the protocol.
    return 0;
}

void Server::onClose(const mg_connection* conn)
{
    std::unique_ptr<Page> page;
    {
        const std::lock_guard lock(mutex_);
        const auto it = pages_.find(conn);
        // Nothing is found for a connection that onReady turned away, or once the destructor has
        // taken the pages.
        if (it == pages_.end()) return;
        page = std::move(it->second);
        pages_.erase(it);
        full_ = false;
    }
    // Set before the wake, so that a sender roused from waitForChange finds it and ends instead of
    // sitting out its 200 ms.
    page->closing = true;
    hub_.wake();
    // Done after the lock's scope has ended, since the sender may need mutex_ to finish its pass.
    // The hub forgets the client only after the join, because until then the sender may still ask
    // for its id.
    finish(*page);
    hub_.disconnect(page->id);
}

void Server::onClosed(const mg_connection* conn)
{
    const std::lock_guard lock(mutex_);
    // Runs for plain requests too, for which erase finds nothing and returns 0. It removes
    // something only if the handshake was let in but never reached onReady.
    if (reserved_.erase(conn) != 0) full_ = false;
}

int Server::onScreenshot(mg_connection* conn)
{
    const capture::RgbImage image = hub_.image();
    // A width of 0 means there is no picture yet; the 503 tells the client that it may try again
    // later.
    if (image.width == 0) {
        const char text[] = "the panel has not shown anything yet\n";
        reply(conn, 503, "text/plain", text, sizeof text - 1);
        return 503;
    }
    const std::vector<uint8_t> png = pngBytes(image);
    reply(conn, 200, "image/png", png.data(), png.size());
    return 200;
}

int Server::onInspected(mg_connection* conn, bool widgets)
{
    // `text` is the JSON when `ok` is true and otherwise the reason there is none, which becomes
    // the body of the 503.
    const auto [ok, text] = widgets ? hub_.widgets() : hub_.queue();
    if (!ok) {
        const std::string why = text + "\n";
        reply(conn, 503, "text/plain", why.data(), why.size());
        return 503;
    }
    reply(conn, 200, "application/json", text.data(), text.size());
    return 200;
}

void Server::setSymbols(std::string json)
{
    const std::lock_guard lock(mutex_);
    symbols_ = std::move(json);
}

// /pages.json: how many pages watch and how many may, which a refused page
// reads to say why it waits; /symbols.json: the variables a page may watch.
int Server::onJson(mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
    const std::string path = request->local_uri ? request->local_uri : "";
    std::string json;
    {
        // The answer is built under the lock and sent after it, so a slow client does not hold up
        // the senders. Reservations count as in onConnect: 3 pages and 1 open handshake give
        // {"pages":4,"most":24}.
        const std::lock_guard lock(mutex_);
        json = path == "/symbols.json" ? symbols_
                                       : "{\"pages\":" + std::to_string(pages_.size() + reserved_.size()) +
                                             ",\"most\":" + std::to_string(kMaxPages) + "}";
    }
    reply(conn, 200, "application/json", json.data(), json.size());
    return 200;
}

int Server::onAsset(mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
    // local_uri comes without the query string, so "/index.html?x=1" still finds its asset. The
    // path must equal an asset's path exactly, case included.
    std::string path = request->local_uri ? request->local_uri : "/";
    if (path == "/") path = "/index.html";
    for (const Asset& asset : assets())
        if (path == asset.path) {
            reply(conn, 200, asset.type, asset.data, asset.size);
            return 200;
        }
    const char text[] = "not found\n";
    reply(conn, 404, "text/plain", text, sizeof text - 1);
    return 404;
}

namespace {

// civetweb returns how much of the payload went out before a write timed
// out.
bool send(mg_connection* conn, int opcode, const std::string_view data)
{
    return mg_websocket_write(conn, opcode, data.data(), data.size()) == static_cast<int>(data.size());
}

}  // namespace

// Sends a pass at each change, or after 200 ms without one. stopping_ is read after the wait and
// before the send, so a pass that sees it set still goes out and is the last. On a failed write
// the thread ends but the Page stays, marked as stalled, until its connection closes.
void Server::sendLoop(Page& page)
{
    uint64_t seen = 0;
    for (bool last = false; !last && !page.closing;) {
        seen = hub_.waitForChange(seen, std::chrono::milliseconds(200));
        last = stopping_;
        if (!sendTo(page)) {
            page.stalled = true;
            if (!page.closing && !stopping_)
                log_.line("live view: page " + std::to_string(page.id) +
                          " stopped reading: it gets nothing more, and is closed when it next sends");
            return;
        }
    }
}

// Writes what the hub has for this page, the hello first. After one failed write the `ok &&` chain
// skips the rest, because a message may have gone out in part and anything after it would be read
// as its remainder. `bytes` counts just the messages written whole.
bool Server::sendTo(Page& page)
{
    const Hub::Outgoing out = hub_.next(page.id);
    uint64_t bytes = 0;
    bool ok = out.hello.empty() || send(page.conn, MG_WEBSOCKET_OPCODE_TEXT, out.hello);
    if (ok) bytes += out.hello.size();
    const std::string_view update(reinterpret_cast<const char*>(out.update.data()), out.update.size());
    ok = ok && (update.empty() || send(page.conn, MG_WEBSOCKET_OPCODE_BINARY, update));
    if (ok) bytes += update.size();
    // Taken right after the display update, so that the text messages that follow do not add to
    // its latency.
    const auto written = Hub::Clock::now();
    for (const std::string* text : {&out.status, &out.trace, &out.events}) {
        ok = ok && (text->empty() || send(page.conn, MG_WEBSOCKET_OPCODE_TEXT, *text));
        if (ok) bytes += text->size();
    }
    // Locked only after the writes, so a page that reads slowly does not block the others or new
    // connections.
    const std::lock_guard lock(mutex_);
    stats_.bytesSent += bytes;
    if (!out.update.empty()) {
        ++stats_.updatesSent;
        stats_.updateBytes += out.update.size();
        stats_.areasSent += out.areas.size();
        const auto [width, height] = hub_.size();
        // Areas are inclusive, so on a display of 480 x 272 the whole screen is {0, 0, 479, 271}.
        for (const Area& a : out.areas)
            if (a == Area{0, 0, width - 1, height - 1}) ++stats_.wholeScreens;
        if (out.changedAt) {
            const double ms = std::chrono::duration<double, std::milli>(written - *out.changedAt).count();
            stats_.latencySumMs += ms;
            stats_.latencyMaxMs = std::max(stats_.latencyMaxMs, ms);
        }
    }
    return ok;
}

}  // namespace live
