#include "live/server.h"

#include <civetweb.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "live/assets.h"
#include "live/png_bytes.h"
#include "panel.h"

namespace live {

namespace {

Server& serverOf(const mg_connection* conn)
{
    return *static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
}

int connectHandler(const mg_connection* conn, void*) { return serverOf(conn).onConnect(conn); }
void readyHandler(mg_connection* conn, void*) { serverOf(conn).onReady(conn); }
int dataHandler(mg_connection* conn, int bits, char* data, size_t length, void*)
{
    return serverOf(conn).onData(conn, bits, data, length);
}
void closeHandler(const mg_connection* conn, void*) { serverOf(conn).onClose(conn); }
int screenshotHandler(mg_connection* conn, void*) { return serverOf(conn).onScreenshot(conn); }
int assetHandler(mg_connection* conn, void*) { return serverOf(conn).onAsset(conn); }

// civetweb's own messages (a refused connection, a bad request) say nothing
// the user can act on; the server's errors are reported by the caller.
int quietLog(const mg_connection*, const char*) { return 1; }

void reply(mg_connection* conn, int status, const char* type, const void* data, size_t length)
{
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Service Unavailable", type, length);
    const char* method = mg_get_request_info(conn)->request_method;
    if (method == nullptr || std::strcmp(method, "HEAD") != 0) mg_write(conn, data, length);
}

}  // namespace

Server::Server(Hub& hub, const std::string& host, uint16_t port, sim::Log log)
    : hub_(hub), log_(std::move(log)), host_(host)
{
    mg_init_library(0);
    const std::string listen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                               std::to_string(port);
    const std::string threads = std::to_string(kThreads);
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", threads.c_str(),
                             "request_timeout_ms", "10000", "enable_keep_alive", "no", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = quietLog;
    mg_init_data init{&callbacks, this, options};
    char errorText[256] = "";
    unsigned errorCode = 0;
    mg_error_data error{&errorCode, errorText, sizeof errorText};
    context_ = mg_start2(&init, &error);
    if (context_ == nullptr) {
        mg_exit_library();
        throw sim::Error("--serve " + listen + ": cannot listen: " + (errorText[0] ? errorText : "unknown error"));
    }
    mg_server_port ports[4];
    const int n = mg_get_server_ports(context_, 4, ports);
    if (n > 0) port_ = static_cast<uint16_t>(ports[0].port);
    mg_set_websocket_handler(context_, "/live", connectHandler, readyHandler, dataHandler, closeHandler, nullptr);
    mg_set_request_handler(context_, "/screenshot.png$", screenshotHandler, nullptr);
    mg_set_request_handler(context_, "/", assetHandler, nullptr);
}

Server::~Server()
{
    // Each sender makes one more pass, so that its page sees how the run
    // ended, and stops; then the connections close.
    stopping_ = true;
    hub_.wake();
    std::map<const mg_connection*, std::unique_ptr<Page>> pages;
    {
        const std::lock_guard lock(mutex_);
        pages.swap(pages_);
    }
    for (auto& [conn, page] : pages) finish(*page);
    mg_stop(context_);
    mg_exit_library();
}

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
    const std::lock_guard lock(mutex_);
    return stats_;
}

// A page of another site that the browser shows could open the WebSocket
// too: only pages served from this address (or clients that name no
// origin) may connect.
int Server::onConnect(const mg_connection* conn)
{
    if (stopping_) return 1;
    const char* origin = mg_get_header(conn, "Origin");
    const char* host = mg_get_header(conn, "Host");
    if (origin != nullptr) {
        const std::string o = origin;
        const size_t scheme = o.find("://");
        if (host == nullptr || scheme == std::string::npos || o.substr(scheme + 3) != host) {
            log_("live view: refused a WebSocket from the page of another site (" + o + ")");
            return 1;
        }
    }
    // Counted from the handshake: a page is in pages_ only once its
    // handshake has been answered.
    const std::lock_guard lock(mutex_);
    if (admitted_ < kMaxPages) {
        ++admitted_;
        return 0;
    }
    // Said once while full: a refused page keeps trying to connect.
    if (!full_)
        log_("live view: refused a page: " + std::to_string(kMaxPages) + " pages already watch the panel");
    full_ = true;
    return 1;
}

void Server::onReady(mg_connection* conn)
{
    auto page = std::make_unique<Page>();
    page->conn = conn;
    page->id = hub_.connect();
    Page& p = *page;
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    pages_[conn] = std::move(page);
    p.sender = std::thread([this, &p] { sendLoop(p); });
}

int Server::onData(mg_connection* conn, int bits, const char* data, size_t length)
{
    const int opcode = bits & 0x0F;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    Hub::ClientId id = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto it = pages_.find(conn);
        if (it == pages_.end()) return 1;
        if (it->second->stalled) return 0;  // closes it: the page connects again and starts afresh
        id = it->second->id;
    }
    std::string why;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0) {
        why = "message that is not one whole text message";
    } else if (const auto [width, height] = hub_.size();
               const auto command = parseCommand(std::string_view(data, length), width, height, &why)) {
        hub_.post(id, *command);
        return 1;
    }
    log_("live view: page " + std::to_string(id) + ": dropped a " + why);
    return 1;
}

void Server::onClose(const mg_connection* conn)
{
    std::unique_ptr<Page> page;
    {
        const std::lock_guard lock(mutex_);
        if (admitted_ > 0) --admitted_;
        full_ = false;
        const auto it = pages_.find(conn);
        if (it == pages_.end()) return;
        page = std::move(it->second);
        pages_.erase(it);
    }
    page->closing = true;
    hub_.wake();
    finish(*page);
    hub_.disconnect(page->id);
}

int Server::onScreenshot(mg_connection* conn)
{
    const capture::RgbImage image = hub_.image();
    if (image.width == 0) {
        const char text[] = "the panel has not shown anything yet\n";
        reply(conn, 503, "text/plain", text, sizeof text - 1);
        return 503;
    }
    const std::vector<uint8_t> png = pngBytes(image);
    reply(conn, 200, "image/png", png.data(), png.size());
    return 200;
}

int Server::onAsset(mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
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

void Server::sendLoop(Page& page)
{
    uint64_t seen = 0;
    for (bool last = false; !last && !page.closing;) {
        seen = hub_.waitForChange(seen, std::chrono::milliseconds(200));
        last = stopping_;
        if (!sendTo(page)) {
            page.stalled = true;
            if (!page.closing && !stopping_)
                log_("live view: page " + std::to_string(page.id) +
                     " stopped reading: it gets nothing more, and is closed when it next sends");
            return;
        }
    }
}

bool Server::sendTo(Page& page)
{
    const Hub::Outgoing out = hub_.next(page.id);
    uint64_t bytes = 0;
    const std::string_view update(reinterpret_cast<const char*>(out.update.data()), out.update.size());
    bool ok = update.empty() || send(page.conn, MG_WEBSOCKET_OPCODE_BINARY, update);
    if (ok) bytes += update.size();
    const auto written = Hub::Clock::now();
    for (const std::string* text : {&out.status, &out.trace}) {
        ok = ok && (text->empty() || send(page.conn, MG_WEBSOCKET_OPCODE_TEXT, *text));
        if (ok) bytes += text->size();
    }
    const std::lock_guard lock(mutex_);
    stats_.bytesSent += bytes;
    if (!out.update.empty()) {
        ++stats_.updatesSent;
        stats_.updateBytes += out.update.size();
        if (out.changedAt) {
            const double ms = std::chrono::duration<double, std::milli>(written - *out.changedAt).count();
            stats_.latencySumMs += ms;
            stats_.latencyMaxMs = std::max(stats_.latencyMaxMs, ms);
        }
    }
    return ok;
}

}  // namespace live
