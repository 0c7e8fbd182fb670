// A fake register bus for the driver tests: records every 32-bit access in
// order and answers reads from scripted values or from what was last stored.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include "port.h"

struct Access {
    bool write;
    uint32_t address;
    uint32_t value;  // stored, or returned by the read
    bool operator==(const Access&) const = default;
};

inline Access W(uint32_t address, uint32_t value) { return {true, address, value}; }
inline Access R(uint32_t address, uint32_t value) { return {false, address, value}; }

inline std::ostream& operator<<(std::ostream& os, const Access& a)
{
    return os << (a.write ? "W " : "R ") << std::hex << "0x" << a.address << " 0x" << a.value << std::dec;
}

class FakeBus {
public:
    // With storeWrites a register reads back what was last written to it
    // (port registers); without, reads see only `values` (status registers
    // that share an address with a command register).
    explicit FakeBus(bool storeWrites) : storeWrites_(storeWrites)
    {
        g_portHost.busContext = this;
        g_portHost.read32 = [](void* self, uint32_t address) { return static_cast<FakeBus*>(self)->read(address); };
        g_portHost.write32 = [](void* self, uint32_t address, uint32_t value) {
            static_cast<FakeBus*>(self)->write(address, value);
        };
    }
    ~FakeBus()
    {
        g_portHost.busContext = nullptr;
        g_portHost.read32 = nullptr;
        g_portHost.write32 = nullptr;
    }
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // Values a register returns before falling back to `values`, one per read.
    void script(uint32_t address, std::initializer_list<uint32_t> reads)
    {
        scripted[address].insert(scripted[address].end(), reads);
    }

    std::map<uint32_t, uint32_t> values;
    std::map<uint32_t, std::deque<uint32_t>> scripted;
    std::vector<Access> log;

private:
    uint32_t read(uint32_t address)
    {
        uint32_t value = values[address];
        auto it = scripted.find(address);
        if (it != scripted.end() && !it->second.empty()) {
            value = it->second.front();
            it->second.pop_front();
        }
        log.push_back(R(address, value));
        return value;
    }
    void write(uint32_t address, uint32_t value)
    {
        log.push_back(W(address, value));
        if (storeWrites_) values[address] = value;
    }

    bool storeWrites_;
};
