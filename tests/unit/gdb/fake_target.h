// A target of 64 KiB of memory at 0x20000000 and 23 registers, recording
// every call the stub makes.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdb/target.h"

namespace gdb::test {

// Stands in for the debugged processor with plain containers that tests can inspect. Registers and
// memory can be read back, and breakpoints and watchpoints live in sets, so inserting one twice or
// removing an absent one returns false. The run-control methods just append their name to the call
// list: nothing runs or stops by itself, so a test has to report each stop to the server.
class FakeTarget : public Target {
public:
    static constexpr uint32_t kBase = 0x20000000;
    static constexpr uint32_t kSize = 0x10000;

    FakeTarget() : memory(kSize)
    {
        // Every hex digit of a register equals its number modulo 16, so 13 holds 0xDDDDDDDD and 15
        // holds 0xFFFFFFFF. Such values read the same in either byte order.
        for (unsigned n = 0; n < kRegisterCount; ++n) registers[n] = 0x11111111u * (n % 16);
    }

    uint32_t readRegister(unsigned number) override { return registers.at(number); }
    void writeRegister(unsigned number, uint32_t value) override { registers.at(number) = value; }
    bool readMemory(uint32_t address, std::span<uint8_t> data) override
    {
        // A range that is partly outside is refused whole, before any byte is copied.
        if (!inside(address, data.size())) return false;
        std::memcpy(data.data(), &memory[address - kBase], data.size());
        return true;
    }
    bool writeMemory(uint32_t address, std::span<const uint8_t> data) override
    {
        if (!inside(address, data.size())) return false;
        std::memcpy(&memory[address - kBase], data.data(), data.size());
        return true;
    }
    bool insertBreakpoint(uint32_t address) override
    {
        if (!inside(address, 2)) return false;
        return breakpoints.insert(address).second;
    }
    bool removeBreakpoint(uint32_t address) override { return breakpoints.erase(address) != 0; }
    bool insertWatchpoint(Watch kind, uint32_t address, uint32_t length) override
    {
        return watchpoints.insert({kind, address, length}).second;
    }
    bool removeWatchpoint(Watch kind, uint32_t address, uint32_t length) override
    {
        return watchpoints.erase({kind, address, length}) != 0;
    }
    void resume() override { calls.push_back("resume"); }
    void step() override { calls.push_back("step"); }
    void halt() override { calls.push_back("halt"); }
    void kill() override { calls.push_back("kill"); }

    std::map<unsigned, uint32_t> registers;
    std::vector<uint8_t> memory;
    std::set<uint32_t> breakpoints;
    std::set<std::tuple<Watch, uint32_t, uint32_t>> watchpoints;
    std::vector<std::string> calls;

private:
    static bool inside(uint32_t address, size_t length)
    {
        // The sum is made in 64 bits, because 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and
        // pass the upper bound. Two bytes at 0x2000FFFE end exactly at the limit and are accepted.
        return address >= kBase && uint64_t(address) + length <= uint64_t(kBase) + kSize;
    }
};

}  // namespace gdb::test
