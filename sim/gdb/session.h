// One GDB connection: the packets of the remote serial protocol turned into
// calls on a Target, and the target's stops into stop replies. No I/O of its
// own: bytes from GDB go in, bytes for GDB come out, so that tests and the
// fuzzer drive it directly.
//
// What it answers: qSupported (PacketSize, the target description through
// qXfer:features:read, the memory map through qXfer:memory-map:read when the
// target has one, swbreak, hwbreak), qRcmd (monitor commands), vFlashErase,
// vFlashWrite and vFlashDone (`load` into flash), ?, g/G/p/P, m/M/X, Z0-Z4 and z0-z4,
// c/C/s/S, vCont and vCont?, D and k, and the single-thread queries (qC,
// qfThreadInfo, qsThreadInfo, qAttached, H, T). Anything else gets the empty
// reply that means "not supported". A bad checksum is answered with '-'.
//
// Error replies: E01 for memory outside what the target maps, E02 for a
// malformed packet, E03 when the target refuses a breakpoint or watchpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <set>

#include "gdb/packet.h"
#include "gdb/target.h"

namespace gdb {

class Session {
public:
    // Packets kept while the target runs, answered at the stop; one more
    // is answered E03 at once.
    static constexpr size_t kMaxDeferred = 64;

    enum class State {
        Halted,    // GDB sends commands; the target waits
        Running,   // the target runs; GDB waits for a stop reply
        Detached,  // GDB let go of the target, which runs on
        Ended,     // GDB killed the target, or the run is over
    };

    // The target is halted when a session starts; `initial` answers '?'.
    Session(Target& target, const Stop& initial);

    // Bytes from GDB; what to send back is appended to `out`.
    void receive(std::string_view bytes, std::string& out);
    // The target stopped. When GDB waits for a stop, `out` gets the reply.
    void stopped(const Stop& stop, std::string& out);

    State state() const { return state_; }

    // GDB went away: its breakpoints and watchpoints go, the target runs on.
    void detach();

    // The reply payload to one packet payload; nothing for the packets that
    // get no reply (resume, step, kill).
    std::optional<std::string> handle(std::string_view payload);

    // The target description, as qXfer:features:read:target.xml serves it.
    static const std::string& targetXml();
    // The part of a qXfer document that "offset,length" asks for, as the reply.
    static std::string document(const std::string& text, std::string_view range);

private:
    std::optional<std::string> readMemory(std::string_view args);
    std::string writeMemory(std::string_view args, bool binary);
    std::string point(std::string_view args, bool insert);
    std::optional<std::string> resume(char action, std::string_view address);
    std::optional<std::string> vCont(std::string_view actions);
    std::string stopReply(const Stop& stop) const;
    void answer(std::string_view payload, std::string& out);

    Target& target_;
    Stop lastStop_;
    State state_ = State::Halted;
    Framer framer_;
    std::string lastReply_;                 // framed, for a '-'
    std::deque<std::string> deferred_;      // packets that came while the target ran, at most kMaxDeferred
    std::map<uint32_t, unsigned> breakpoints_;  // address -> kinds inserted: 1 by Z0, 2 by Z1
    std::set<std::tuple<Watch, uint32_t, uint32_t>> watchpoints_;
};

}  // namespace gdb
