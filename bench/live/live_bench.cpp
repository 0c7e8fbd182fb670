// The live view of the monitor in real time, its labels a clock from
// modbus-slave that changes once a second, watched by one WebSocket client
// that acknowledges every display update as a page does. Prints the bytes
// sent a second (the display's apart, and how many updates were of the
// whole display), the time from a published framebuffer change to its update
// leaving the server, and the core's load that the page is shown beside the
// load that an instruction profile of the same run gives.
//
//   live_bench [SECONDS]   (default 10)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board_devices.h"
#include "live/live_view.h"
#include "panel.h"
#include "profile.h"
#include "slave_process.h"

namespace {

// One page's WebSocket on the live view, spoken by hand: civetweb's own
// client names no port in its Host header, which the live view refuses.
// It acknowledges every display update, as a page does once it has drawn it.
class Page {
public:
    explicit Page(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string request = "GET /live HTTP/1.1\r\nHost: " + host +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Origin: http://" + host + "\r\n\r\n";
        writeAll(request.data(), request.size());
        std::string reply;
        char c = 0;
        while (reply.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) reply += c;
        if (reply.rfind("HTTP/1.1 101", 0) != 0)
            throw std::runtime_error("the live view refused the page: " + reply.substr(0, reply.find('\r')));
        reader_ = std::thread([this] { read(); });
    }
    ~Page()
    {
        shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        close(fd_);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> updates{0};
    std::atomic<double> lastLoad{-1};
    std::atomic<uint64_t> firstUpdate{0};  // bytes of the first display update  // the load of the last status, -1 before one

private:
    void readLoad(const std::vector<uint8_t>& payload)
    {
        const std::string text(payload.begin(), payload.end());
        const size_t at = text.find("\"load\":");
        if (text.rfind("{\"type\":\"status\"", 0) != 0 || at == std::string::npos) return;
        lastLoad = std::strtod(text.c_str() + at + 7, nullptr);
    }

    bool readAll(void* data, size_t length)
    {
        auto* at = static_cast<uint8_t*>(data);
        for (size_t done = 0; done < length;) {
            const ssize_t n = recv(fd_, at + done, length - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void writeAll(const void* data, size_t length)
    {
        const auto* at = static_cast<const uint8_t*>(data);
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::send(fd_, at + done, length - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Server frames: FIN and opcode, then an unmasked length of 7, 16 or 64 bits.
    void read()
    {
        std::vector<uint8_t> payload;
        for (;;) {
            uint8_t head[2];
            if (!readAll(head, 2)) return;
            uint64_t length = head[1] & 0x7F;
            const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extra > 0) {
                uint8_t wide[8];
                if (!readAll(wide, extra)) return;
                length = 0;
                for (size_t i = 0; i < extra; ++i) length = length << 8 | wide[i];
            }
            payload.resize(length);
            if (!readAll(payload.data(), payload.size())) return;
            bytes += length;
            if ((head[0] & 0x0F) == 1) readLoad(payload);
            if ((head[0] & 0x0F) == 2) {
                if (updates == 0) firstUpdate = length;
                ++updates;
                // A text frame "ack", masked as a client's must be (with a key of zeros).
                const uint8_t ack[] = {0x81, 0x83, 0, 0, 0, 0, 'a', 'c', 'k'};
                writeAll(ack, sizeof ack);
            }
        }
    }

    int fd_ = -1;
    std::thread reader_;
};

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
    // The same run's instructions as a profile counts them, for the load
    // over the last second that the page is shown at the end.
    profile::Profile profile(panel);

    Page client(view.server().port());
    const uint64_t start = panel.machine().now();
    // The monitor works once a second, at the clock's turn: the run ends
    // half a second from it, so that the last second's window, whose ends
    // the page and the profile see a slice apart, holds the same work.
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9) + 500 * sim::kNsPerMs;
    const uint64_t firstBytes = client.bytes;  // what reached the client during boot: none yet
    uint64_t profiledBefore = 0;
    const uint64_t lastSecond = end - std::min<uint64_t>(end - start, sim::kNsPerSecond);
    panel.machine().scheduleOutsideState(lastSecond - start, [&] { profiledBefore = profile.total(); });
    view.attach(control, board);
    control.resume();
    control.serve(end);
    view.detach();
    profile.finish();
    // The page is told the load ten times a second: wait for the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const live::Server::Stats s = view.server().stats();
    const double virtualSeconds = double(panel.machine().now() - start) / 1e9;
    std::printf("live view of the monitor, %.1f s in real time, the clock changing once a second, one page:\n",
                virtualSeconds);
    std::printf("  sent          %8.0f bytes/s  (%llu bytes in all)\n", double(s.bytesSent) / virtualSeconds,
                static_cast<unsigned long long>(s.bytesSent));
    std::printf("    display     %8.0f bytes/s  (%llu updates of %llu rectangles, %.0f bytes each on average; "
                "%llu of the whole display, the first on connecting)\n",
                double(s.updateBytes) / virtualSeconds, static_cast<unsigned long long>(s.updatesSent),
                static_cast<unsigned long long>(s.areasSent),
                s.updatesSent ? double(s.updateBytes) / double(s.updatesSent) : 0.0,
                static_cast<unsigned long long>(s.wholeScreens));
    std::printf("      after the first %5.0f bytes/s  (the first %llu bytes)\n",
                double(s.updateBytes - client.firstUpdate) / virtualSeconds,
                static_cast<unsigned long long>(client.firstUpdate.load()));
    std::printf("    the rest    %8.0f bytes/s  (the status ten times a second, the serial trace)\n",
                double(s.bytesSent - s.updateBytes) / virtualSeconds);
    std::printf("  received      %8.0f bytes/s  by the page\n", double(client.bytes - firstBytes) / virtualSeconds);
    if (s.updatesSent > 0)
        std::printf("  change to update leaving the server: %.3f ms mean, %.3f ms max (plus up to one %.0f ms "
                    "slice from the drawing call to its publication)\n",
                    s.latencySumMs / double(s.updatesSent), s.latencyMaxMs,
                    double(sim::RunControl::kSliceNs) / 1e6);
    const double window = double(panel.machine().now() - lastSecond);
    const double profiled = double((profile.total() - profiledBefore) * sim::kNsPerInstruction) / window;
    std::printf("  the core's load over the last second: %.3f %% on the page, %.3f %% from the instruction profile "
                "(%llu instructions in %.3f s)\n",
                100 * client.lastLoad.load(), 100 * profiled,
                static_cast<unsigned long long>(profile.total() - profiledBefore), window / 1e9);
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
