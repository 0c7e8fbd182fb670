/*
 * Stands in for the target's memory accesses on the host: register and service-table requests go
 * to the hooks in g_portHost, and an emulated reservation links each exclusive store to the load
 * before it.
 */
#include "port.h"

#include <cstdio>
#include <cstdlib>

PortHostHooks g_portHost{};

namespace {

// Address of the last exclusive load, null when nothing is reserved.
const volatile uint8_t* g_reserved = nullptr;

[[noreturn]] void missingHook(const char* what, uint32_t address)
{
    std::fprintf(stderr, "port: %s of 0x%08X with no register bus set\n", what, static_cast<unsigned>(address));
    std::abort();
}

}  // namespace

void port_HostClearExclusive() { g_reserved = nullptr; }

const uintptr_t* port_ServiceTable()
{
    if (g_portHost.serviceTable == nullptr) {
        std::fprintf(stderr, "port: service table used with none set\n");
        std::abort();
    }
    return g_portHost.serviceTable;
}

uint32_t port_Read32(uint32_t address)
{
    if (g_portHost.read32 == nullptr) missingHook("read", address);
    return g_portHost.read32(g_portHost.busContext, address);
}

void port_Write32(uint32_t address, uint32_t value)
{
    if (g_portHost.write32 == nullptr) missingHook("write", address);
    g_portHost.write32(g_portHost.busContext, address, value);
}

uint32_t port_LoadExclusive8(volatile uint8_t* p)
{
    g_reserved = p;
    const uint8_t value = *p;
    // Runs after the reservation and the read, so a hook that clears the reservation makes the
    // following store fail.
    if (g_portHost.afterLoadExclusive != nullptr) g_portHost.afterLoadExclusive(g_portHost.exclusiveContext);
    return value;
}

uint32_t port_StoreExclusive8(volatile uint8_t* p, uint8_t value)
{
    if (g_reserved != p) return 1;
    // One load permits one store; a repeat returns 1.
    g_reserved = nullptr;
    *p = value;
    return 0;
}
