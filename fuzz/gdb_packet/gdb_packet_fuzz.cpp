// The GDB stub's session on any byte stream from GDB, over a small target
// of memory and registers with monitor commands, a memory map and flash.
// Checked: every answer is an acknowledgement or a whole packet with a good
// checksum, memory outside the target is never touched, the session keeps
// answering until GDB lets go, and a stop answers at most
// Session::kMaxDeferred packets that came while it ran.
//
// Input: the bytes GDB sends. A 0xFF byte stands for the target stopping
// (a breakpoint) when the session let it run.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "../fuzz_check.h"
#include "gdb/packet.h"
#include "gdb/session.h"

namespace {

class SmallTarget : public gdb::Target {
public:
    static constexpr uint32_t kBase = 0x20000000;
    static constexpr uint32_t kSize = 256;

    uint32_t readRegister(unsigned number) override
    {
        FUZZ_CHECK(number < gdb::kRegisterCount);
        return registers[number];
    }
    void writeRegister(unsigned number, uint32_t value) override
    {
        FUZZ_CHECK(number < gdb::kRegisterCount);
        registers[number] = value;
    }
    bool readMemory(uint32_t address, std::span<uint8_t> data) override
    {
        if (!inside(address, data.size())) return false;
        std::memcpy(data.data(), memory + (address - kBase), data.size());
        return true;
    }
    bool writeMemory(uint32_t address, std::span<const uint8_t> data) override
    {
        if (!inside(address, data.size())) return false;
        std::memcpy(memory + (address - kBase), data.data(), data.size());
        return true;
    }
    bool insertBreakpoint(uint32_t address) override { return inside(address, 2); }
    bool removeBreakpoint(uint32_t address) override { return inside(address, 2); }
    bool insertWatchpoint(gdb::Watch, uint32_t address, uint32_t length) override { return inside(address, length); }
    bool removeWatchpoint(gdb::Watch, uint32_t address, uint32_t length) override { return inside(address, length); }
    void resume() override {}
    void step() override {}
    void halt() override {}
    void kill() override {}
    std::optional<std::string> monitor(std::string_view command) override
    {
        return "said " + std::string(command) + "\n";
    }
    std::string memoryMap() override { return "<memory-map><memory type=\"flash\" start=\"0x20000000\"/></memory-map>"; }
    bool eraseFlash(uint32_t address, uint32_t length) override
    {
        if (!inside(address, length)) return false;
        std::memset(memory + (address - kBase), 0xFF, length);
        return true;
    }

    uint32_t registers[gdb::kRegisterCount] = {};
    uint8_t memory[kSize] = {};

private:
    static bool inside(uint32_t address, size_t length)
    {
        return address >= kBase && length <= kSize && address - kBase <= kSize - length;
    }
};

int digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Acknowledgements and "$payload#cs" packets with good checksums, nothing else.
void checkAnswers(std::string_view out)
{
    size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '+' || out[i] == '-') {
            ++i;
            continue;
        }
        FUZZ_CHECK(out[i] == '$');
        const size_t end = out.find('#', i);
        FUZZ_CHECK(end != std::string_view::npos && end + 2 < out.size());
        const std::string_view body = out.substr(i + 1, end - i - 1);
        FUZZ_CHECK(body.find('$') == std::string_view::npos);
        FUZZ_CHECK(body.size() <= 2 * gdb::kMaxPacket + 64);
        const int hi = digit(out[end + 1]);
        const int lo = digit(out[end + 2]);
        FUZZ_CHECK(hi >= 0 && lo >= 0 && (hi << 4 | lo) == gdb::checksum(body));
        i = end + 3;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    SmallTarget target;
    gdb::Session session(target, gdb::Stop{});
    std::string out;
    const std::string_view input(reinterpret_cast<const char*>(data), length);
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i < input.size() && data[i] != 0xFF) continue;
        session.receive(input.substr(start, i - start), out);
        if (i < input.size() && session.state() == gdb::Session::State::Running) {
            gdb::Stop stop;
            stop.reason = gdb::Stop::Reason::Breakpoint;
            // What came while it ran is answered at the stop, at most
            // kMaxDeferred packets of it, after the stop reply.
            std::string atStop;
            session.stopped(stop, atStop);
            size_t packets = 0;
            for (const char c : atStop) packets += c == '$';
            FUZZ_CHECK(packets <= gdb::Session::kMaxDeferred + 1);
            out += atStop;
        }
        start = i + 1;
    }
    checkAnswers(out);
    if (session.state() == gdb::Session::State::Halted) {
        // Still answering once GDB's next packet gets through: "#00" ends
        // whatever packet the input left open.
        std::string more;
        session.receive("#00" + gdb::framePacket("p0"), more);
        checkAnswers(more);
        if (session.state() == gdb::Session::State::Halted) {
            FUZZ_CHECK(more.size() >= 13);
            FUZZ_CHECK(more.compare(more.size() - 13, 2, "+$") == 0);
        }
    }
    return 0;
}
