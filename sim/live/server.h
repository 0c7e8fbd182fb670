// The live view's HTTP and WebSocket server (civetweb): the page and its
// assets at /, the display as a PNG at /screenshot.png, and the pages'
// WebSocket at /live. Each page has a sender thread of its own that brings
// it up to date from the hub, at most Hub::kUpdatesInFlight unacknowledged
// display updates ahead of it, so a slow page gets fewer, larger updates and
// holds up neither the emulator nor the other pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "live/address_check.h"
#include "live/hub.h"
#include "live/line_log.h"
#include "live/websocket_frames.h"
#include "log_sink.h"

struct mg_context;
struct mg_connection;

namespace live {

class Server {
public:
    // civetweb's worker threads: each page holds one for as long as it is
    // open, so pages beyond kMaxPages are refused and the rest stay free for
    // requests of the page, its assets and the screenshot.
    static constexpr int kThreads = 32;
    // Pages connected at once: a slot is taken when a page's handshake has
    // been answered and given back however its connection ends.
    static constexpr size_t kMaxPages = 24;

    // Listens on host:port (port 0: a free one); throws sim::Error when it
    // cannot. `log` hears of refused and dropped pages and messages, from
    // the server's threads.
    Server(Hub& hub, const std::string& host, uint16_t port, sim::Log log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;

    // Pages may only watch: every command but the acknowledgement is dropped.
    void setViewOnly(bool on) { viewOnly_ = on; }
    // The JSON array that /symbols.json answers (the variables a page may watch).
    void setSymbols(std::string json);

    struct Stats {
        uint64_t bytesSent = 0;    // every message
        uint64_t updateBytes = 0;  // the display updates among them
        uint64_t updatesSent = 0;
        uint64_t areasSent = 0;     // rectangles in them
        uint64_t wholeScreens = 0;  // updates of the whole display among them
        double latencySumMs = 0;  // from a published change to its update written
        double latencyMaxMs = 0;
    };
    Stats stats() const;

    // Called by the civetweb callbacks.
    int onRequest(mg_connection* conn);
    int onConnect(const mg_connection* conn);
    void onReady(mg_connection* conn);
    int onData(mg_connection* conn, int bits, const char* data, size_t length);
    void onClose(const mg_connection* conn);
    void onClosed(const mg_connection* conn);  // every connection, once closed
    int onScreenshot(mg_connection* conn);
    // /widgets.json and /queue.json: the inspector's data as last published.
    int onInspected(mg_connection* conn, bool widgets);
    int onAsset(mg_connection* conn);
    int onJson(mg_connection* conn);

private:
    struct Page {
        mg_connection* conn;
        Hub::ClientId id;
        std::atomic<bool> closing{false};
        // A write to the page failed (it stopped reading and the write timed
        // out, perhaps with part of a message sent): it gets nothing more,
        // and is closed when it next sends.
        std::atomic<bool> stalled{false};
        std::thread sender;
    };
    void sendLoop(Page& page);
    // Reads the page's frames until it closes, breaks the protocol, or the
    // server stops.
    void readLoop(Page& page, int fd);
    // False when the page is to be closed.
    bool onMessage(Page& page, const FrameReader::Message& message);
    void refuseFull();
    // False when a write failed.
    bool sendTo(Page& page);
    static void finish(Page& page);
    // Opens and closes a connection to the server's own address.
    void knock() const;

    Hub& hub_;
    LineLog log_;  // at most a burst of lines a second: many pages and requests may cause them
    std::string host_;
    uint16_t port_ = 0;
    mg_context* context_ = nullptr;

    mutable std::mutex mutex_;
    std::map<const mg_connection*, std::unique_ptr<Page>> pages_;
    Stats stats_;

    std::set<const mg_connection*> reserved_;  // handshakes let in, not yet answered
    std::unique_ptr<AddressCheck> check_;
    bool full_ = false;  // a page has been refused since the last one closed
    std::atomic<bool> stopping_{false};
    std::atomic<bool> viewOnly_{false};
    std::string symbols_ = "[]";  // under mutex_
};

}  // namespace live
