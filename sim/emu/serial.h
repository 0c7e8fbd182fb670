// The resident firmware's serial ports, on host serial devices.
//
// uart_Open takes "COMn,baud,parity,databits,stopbits" (for example
// "COM1,19200,N,8,1"); port COMn is the host device given for it (a
// /dev/tty* of a USB-RS-485 adapter, or a pseudo-terminal), set up raw with
// termios. A malformed string, a port without a device or a device that
// cannot be opened gives handle 0 and a message naming the fault; every call
// on handle 0, or on a closed handle, fails and does nothing.
//
// A command exchange discards stale input, writes the request, then reads
// until the expected number of bytes has arrived, giving up when no first
// byte comes within the response timeout or no next byte within the byte
// timeout (500 ms each by default, as libmodbus has them). The device is a
// real peer, so those waits are wall-clock waits; the virtual time that an
// exchange costs is modelled: 10 bits per byte at the port's baud rate for
// every byte sent and received, plus the timeout that ran out.
//
// A reply that comes after the exchange gave up is never taken for the
// answer to a later request: before the next request, the port listens (and
// discards) in wall time until as much wall time has passed since the
// failed request as virtual time has, as in a run at real time. Runs faster
// than real time pay that wait only after an exchange that gave up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log_sink.h"
#include "state.h"

namespace sim {

class Journal;

struct SerialSettings {
    unsigned port = 0;  // n of COMn
    uint32_t baud = 0;
    char parity = 'N';  // N, E or O
    unsigned dataBits = 8;
    unsigned stopBits = 1;
};

// Parses the uart_Open string; on failure returns nothing and says why.
std::optional<SerialSettings> parseSerialSettings(const std::string& text, std::string* error);

// One entry of the serial trace: a request sent, what came back (all of it,
// or as much as arrived before the exchange gave up, with a note saying
// why), or a failure to send.
struct SerialFrame {
    enum class Direction : char { Sent = '>', Received = '<', Failed = '!' };
    uint64_t timeNs = 0;  // virtual time, the exchange's line time included
    unsigned port = 0;    // n of COMn
    Direction direction = Direction::Sent;
    std::vector<uint8_t> bytes;
    std::string note;  // "" when the frame is complete
};

// The frame as a line of the text trace, without the newline:
//   "[ssssss.uuuuuu] COMn D hex...  (note)"
std::string traceLine(const SerialFrame& frame);

// A peer on a port in virtual time. exchange() gets each request as it
// has gone out on the line (at virtual time `nowNs`, its last byte sent)
// and returns the reply, or nothing for no reply. The reply's first byte
// comes `afterNs` later; its bytes then follow at the line's rate. A reply
// later than the response timeout is lost (the port has given up and
// discards it before the next request), a shorter one than expected ends in
// the byte timeout, and bytes beyond those expected are discarded. Called
// on the panel's thread, inside the image's exchange.
class SerialPeer {
public:
    struct Reply {
        std::vector<uint8_t> bytes;
        uint64_t afterNs = 0;
    };
    virtual ~SerialPeer() = default;
    virtual std::optional<Reply> exchange(const std::vector<uint8_t>& request, uint64_t nowNs) = 0;
};

class SerialPorts {
public:
    struct Exchange {
        bool ok = false;
        std::vector<uint8_t> reply;  // what arrived, complete when ok
        uint64_t virtualNs = 0;      // line time plus any timeout that ran out
    };

    // Messages (failed opens) go to `log`.
    explicit SerialPorts(Log log);
    ~SerialPorts();
    SerialPorts(const SerialPorts&) = delete;
    SerialPorts& operator=(const SerialPorts&) = delete;

    void setDevice(unsigned port, const std::string& path) { devices_[port] = path; }
    // Serves COMn with an in-process peer instead of a device (it wins
    // over a device given for the same port).
    void setPeer(unsigned port, std::shared_ptr<SerialPeer> peer) { peers_[port] = std::move(peer); }
    // Wall-clock limits of a command exchange.
    void setTimeouts(uint64_t responseNs, uint64_t byteNs);
    // Logs every frame sent and received in hex, stamped with clock() (ns).
    void setTrace(std::ostream* out, std::function<uint64_t()> clock);
    // Keeps every frame from now on, for frames(): off by default, since a
    // long run would keep them all.
    void keepFrames(bool keep) { keepFrames_ = keep; }
    const std::vector<SerialFrame>& frames() const { return frames_; }

    // Every open and exchange goes into the journal; while it replays, its
    // answers stand in for the devices and peers (null: none).
    void setJournal(Journal* journal) { journal_ = journal; }

    uint32_t open(const std::string& settings);
    uint32_t close(uint32_t handle);
    bool isOpen(uint32_t handle) const { return ports_.count(handle) != 0; }
    Exchange sendCommand(uint32_t handle, const std::vector<uint8_t>& request, uint32_t expected);

    uint64_t responseTimeoutNs() const { return responseNs_; }
    uint64_t byteTimeoutNs() const { return byteNs_; }

    // Snapshots: the ports open, with their settings, and the next handle.
    // The host devices and the peers are outside (a peer stays on its port
    // as it is): a restore keeps a port's device where
    // it is open with the same settings, opens it where not, and drops
    // what is in flight to or from it, saying so in the log; a port whose
    // device cannot be had stays open without one, and nobody answers.
    void saveState(StateWriter& out) const;
    std::function<void()> loadState(StateReader& in);

private:
    struct Port {
        int fd;
        SerialSettings settings;
        std::shared_ptr<SerialPeer> peer = nullptr;  // instead of fd
        // After an exchange that gave up: when its request went out, by the
        // wall clock and by clock(); a late reply may still be on its way.
        bool unsettled = false;
        int64_t sentWallNs = 0;
        uint64_t sentVirtualNs = 0;
    };

    uint32_t openLive(const std::string& settings);
    Exchange exchangeLive(Port& port, const std::vector<uint8_t>& request, uint32_t expected);
    void settle(Port& port);
    Exchange exchangeWithPeer(Port& port, const std::vector<uint8_t>& request, uint32_t expected);
    std::shared_ptr<SerialPeer> peerOf(unsigned port) const;
    // The device given for the port, opened and set up; -1 (logged after
    // `what`) when it cannot be, -1 silently when no device is given.
    int openDevice(const SerialSettings& settings, const std::string& what);

    void trace(const Port& port, SerialFrame::Direction direction, const std::vector<uint8_t>& bytes,
               const std::string& note, uint64_t afterNs);
    uint64_t lineNs(const Port& port, size_t bytes) const;

    Log log_;
    std::map<unsigned, std::string> devices_;
    std::map<unsigned, std::shared_ptr<SerialPeer>> peers_;
    std::map<uint32_t, Port> ports_;
    uint32_t nextHandle_ = 1;
    uint64_t responseNs_ = 500'000'000;
    uint64_t byteNs_ = 500'000'000;
    std::ostream* trace_ = nullptr;
    std::function<uint64_t()> clock_;
    bool keepFrames_ = false;
    std::vector<SerialFrame> frames_;
    Journal* journal_ = nullptr;
    std::vector<SerialFrame>* capture_ = nullptr;  // the frames of the exchange under way, for the journal
};

}  // namespace sim
