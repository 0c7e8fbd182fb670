// The live view of the monitor in real time, its labels a clock from
// modbus-slave that changes once a second, watched by one WebSocket client
// that acknowledges every display update as a page does. Prints the bytes
// sent a second and the time from a published framebuffer change to its
// update leaving the server.
//
//   live_bench [SECONDS]   (default 10)

#include <civetweb.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "board_devices.h"
#include "live/live_view.h"
#include "panel.h"
#include "slave_process.h"

namespace {

struct Client {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> updates{0};
};

int onData(mg_connection* conn, int bits, char*, size_t length, void* data)
{
    auto* client = static_cast<Client*>(data);
    client->bytes += length;
    if ((bits & 0x0F) == MG_WEBSOCKET_OPCODE_BINARY) {
        ++client->updates;
        mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT, "ack", 3);
    }
    return 1;
}

void onClose(const mg_connection*, void*) {}

// SECONDS of the command line: a finite number above 0, up to a day.
bool parseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds > 0 && seconds <= 86400;
}

int run(double seconds)
{
    test::SlaveProcess slave({});
    if (slave.path().empty()) {
        std::fprintf(stderr, "live_bench: modbus-slave printed no line\n");
        return 1;
    }
    live::LiveView view("127.0.0.1", 0, nullptr,
                        [](const std::string& line) { std::fprintf(stderr, "live_bench: %s\n", line.c_str()); });
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.serial[1] = slave.path();
    options.trace = &view.trace();
    sim::Panel panel(options);
    sim::BoardDevices board(panel);
    sim::RunControl control(panel);
    control.setRealtime(true);
    if (control.boot()) {
        std::fprintf(stderr, "live_bench: the image did not boot\n");
        return 1;
    }

    Client client;
    char error[256] = "";
    mg_connection* conn = mg_connect_websocket_client("127.0.0.1", view.server().port(), 0, error, sizeof error,
                                                      "/live", nullptr, onData, onClose, &client);
    if (conn == nullptr) {
        std::fprintf(stderr, "live_bench: cannot connect: %s\n", error);
        return 1;
    }
    const uint64_t start = panel.machine().now();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
    const uint64_t firstBytes = client.bytes;  // what reached the client during boot: none yet
    view.attach(control, board);
    control.resume();
    control.serve(end);
    view.detach();
    mg_close_connection(conn);

    const live::Server::Stats s = view.server().stats();
    const double virtualSeconds = double(panel.machine().now() - start) / 1e9;
    std::printf("live view of the monitor, %.1f s in real time, the clock changing once a second, one page:\n",
                virtualSeconds);
    std::printf("  sent          %8.0f bytes/s  (%llu bytes in all)\n", double(s.bytesSent) / virtualSeconds,
                static_cast<unsigned long long>(s.bytesSent));
    std::printf("    display     %8.0f bytes/s  (%llu updates, %.0f bytes each on average; the first is the "
                "whole display)\n",
                double(s.updateBytes) / virtualSeconds, static_cast<unsigned long long>(s.updatesSent),
                s.updatesSent ? double(s.updateBytes) / double(s.updatesSent) : 0.0);
    std::printf("    the rest    %8.0f bytes/s  (the status ten times a second, the serial trace)\n",
                double(s.bytesSent - s.updateBytes) / virtualSeconds);
    std::printf("  received      %8.0f bytes/s  by the page\n", double(client.bytes - firstBytes) / virtualSeconds);
    if (s.updatesSent > 0)
        std::printf("  change to update leaving the server: %.3f ms mean, %.3f ms max (plus up to one %.0f ms "
                    "slice from the drawing call to its publication)\n",
                    s.latencySumMs / double(s.updatesSent), s.latencyMaxMs,
                    double(sim::RunControl::kSliceNs) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::printf("Usage: live_bench [SECONDS]\n"
                    "Runs the monitor for SECONDS of real time (default 10) with its live view and one page on it,\n"
                    "and prints the bytes sent a second and the time from a display change to its update leaving\n"
                    "the server.\n\n"
                    "Exit status: 0 on success, 1 when the run failed, 2 on usage errors.\n");
        return 0;
    }
    if (first == "--version") {
        std::printf("live_bench 1\n");
        return 0;
    }
    if (argc > 2) {
        std::fprintf(stderr, "live_bench: too many arguments (usage: live_bench [SECONDS])\n");
        return 2;
    }
    double seconds = 10.0;
    if (argc > 1 && !parseSeconds(argv[1], seconds)) {
        std::fprintf(stderr, "live_bench: SECONDS '%s' is not a number of seconds above 0 and up to 86400\n",
                     argv[1]);
        return 2;
    }
    try {
        return run(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_bench: %s\n", e.what());
        return 1;
    }
}
