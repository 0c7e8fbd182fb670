// The monitor image on any Modbus replies: the input is what
// uart_BinSendCmd hands back to the image as the slave's reply, exchange
// after exchange, through the register read, the formatting and the
// repaint of the labels. Each input starts from the booted panel just
// before its first read (Timer11's first period).
//
// An input is a sequence of exchanges (at most kMaxExchanges, or
// PANEL_FUZZ_EXCHANGES when set: 1 for the speed figure), each
//   byte 0: bits 0-5 the reply's length (beyond the request's expected
//           length only that much arrives), bit 7 set: its last two bytes
//           are replaced by the CRC of the bytes before them;
//   then that many bytes of the reply.
// A reply shorter than expected is an exchange that timed out with what
// arrived. The exchange costs its line time at 19200 baud (and the timeout
// that ran out), as on the line.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "image_fuzz.h"
#include "panel/service_entries.h"

namespace {

constexpr size_t kMaxExchanges = 16;
size_t maxExchanges = kMaxExchanges;
constexpr uint32_t kMaxCommandBytes = 4096;
constexpr uint64_t kBaud = 19200;

#define PANEL_FUZZ_SLOT_OFFSET(name, offset, type) constexpr uint32_t k_##name = offset;
PANEL_UART_SLOTS(PANEL_FUZZ_SLOT_OFFSET)
#undef PANEL_FUZZ_SLOT_OFFSET

struct Reply {
    std::vector<uint8_t> bytes;
    bool fixCrc;
};

imagefuzz::ImageFuzz* fuzz = nullptr;
std::vector<Reply> replies;
size_t nextReply = 0;
bool probing = false;
uint64_t firstExchangeNs = 0;

uint64_t lineNs(size_t bytes) { return bytes * 10 * sim::kNsPerSecond / kBaud; }

// The resident firmware's uart_BinSendCmd with the input for the slave.
void sendCommand()
{
    sim::Machine& m = fuzz->machine();
    uint32_t a[5];
    m.args(a);
    const uint32_t handle = a[0], request = a[1], length = a[2], response = a[3], expected = a[4];
    if (!fuzz->panel().serial().isOpen(handle) || length > kMaxCommandBytes || expected > kMaxCommandBytes) {
        m.returnFromService(0);
        return;
    }
    if (probing) {
        firstExchangeNs = m.now();
        m.returnFromService(0);
        return;
    }
    std::vector<uint8_t> sent(length);
    m.read(request, sent.data(), sent.size());
    std::vector<uint8_t> reply;
    if (nextReply < replies.size()) {
        const Reply& r = replies[nextReply++];
        reply.assign(r.bytes.begin(), r.bytes.begin() + std::min<size_t>(r.bytes.size(), expected));
        if (r.fixCrc && reply.size() >= 2) {
            const uint16_t crc = imagefuzz::modbusCrc(reply.data(), reply.size() - 2);
            reply[reply.size() - 2] = static_cast<uint8_t>(crc);
            reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
        }
    }
    m.write(response, reply.data(), reply.size());
    const bool ok = reply.size() == expected;
    uint64_t ns = lineNs(sent.size() + reply.size());
    if (!ok) ns += reply.empty() ? fuzz->panel().serial().responseTimeoutNs() : fuzz->panel().serial().byteTimeoutNs();
    m.idleFor(ns);
    m.returnFromService(ok ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* n = std::getenv("PANEL_FUZZ_EXCHANGES"); n != nullptr && std::atoi(n) > 0)
        maxExchanges = std::min<size_t>(kMaxExchanges, static_cast<size_t>(std::atoi(n)));
    fuzz = new imagefuzz::ImageFuzz(PANEL_APP_ELF);
    sim::Machine& m = fuzz->machine();
    // The image binds its slots from the table at boot: this entry is ours.
    m.write32(sim::kServiceTable + k_uart_BinSendCmd, m.addTrap("uart_BinSendCmd (fuzz input)", sendCommand));
    fuzz->boot();
    fuzz->takeSnapshot();
    // Where the first read comes: the snapshot is taken at the tick before it.
    probing = true;
    fuzz->runFor(5 * sim::kNsPerSecond, [] { return firstExchangeNs != 0; });
    probing = false;
    if (firstExchangeNs == 0) fuzz->finding("no register read within 5 s of the boot");
    fuzz->restore();
    fuzz->runUntil(firstExchangeNs / sim::kTickPeriodNs * sim::kTickPeriodNs);
    fuzz->takeSnapshot();
    fuzz->countCoverage(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    FuzzInput in(data, length);
    replies.clear();
    nextReply = 0;
    while (in.left() > 0 && replies.size() < maxExchanges) {
        const uint8_t head = in.byte();
        Reply r{std::vector<uint8_t>(head & 0x3F), (head & 0x80) != 0};
        for (uint8_t& b : r.bytes) b = in.byte();
        replies.push_back(std::move(r));
    }
    if (replies.empty()) replies.push_back({{}, false});
    fuzz->restore();
    // Each exchange a second apart (the timer's period), with its timeout.
    const uint64_t bound = (replies.size() + 1) * 2 * sim::kNsPerSecond;
    fuzz->runFor(bound, [] { return nextReply == replies.size(); });
    return 0;
}
