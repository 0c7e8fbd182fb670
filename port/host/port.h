// Port layer, host: the target's accesses become hooks that tests set.
#pragma once

#include <stdint.h>

struct PortHostHooks {
    // Service table served to the firmware; element o / 4 is the entry at byte offset o.
    const uintptr_t* serviceTable;
    // Register bus; every 32-bit register access by address goes here in order.
    void* busContext;
    uint32_t (*read32)(void* context, uint32_t address);
    void (*write32)(void* context, uint32_t address, uint32_t value);
    // Called right after an exclusive load, where an interrupt could arrive;
    // it may call port_HostClearExclusive() as an exception entry would.
    void (*afterLoadExclusive)(void* context);
    void* exclusiveContext;
};

extern PortHostHooks g_portHost;

// Drops the exclusive reservation, as exception entry and return do.
void port_HostClearExclusive();

const uintptr_t* port_ServiceTable();
uint32_t port_Read32(uint32_t address);
void port_Write32(uint32_t address, uint32_t value);
uint32_t port_LoadExclusive8(volatile uint8_t* p);
uint32_t port_StoreExclusive8(volatile uint8_t* p, uint8_t value);

// COMMON symbols are a target link matter; the host uses the one definition.
#define PORT_COMMON_SLOT(name) static_assert(true)
