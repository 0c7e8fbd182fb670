// Port layer, Cortex-M3 target: the real accesses, inline and free of cost.
#pragma once

#include <stdint.h>

#include "panel/image_layout.h"

// The resident firmware's service table, read afresh from the word at
// SERVICE_TABLE_POINTER: an array of address-sized words, entry at byte
// offset o is element o / 4.
inline const uintptr_t* port_ServiceTable()
{
    return reinterpret_cast<const uintptr_t*>(*reinterpret_cast<const volatile uintptr_t*>(uintptr_t(SERVICE_TABLE_POINTER)));
}

inline uint32_t port_Read32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t*>(address);
}

inline void port_Write32(uint32_t address, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}

// The byte, zero-extended as LDREXB loads it.
inline uint32_t port_LoadExclusive8(volatile uint8_t* p)
{
    uint32_t value;
    __asm__ volatile("ldrexb %0, [%1]" : "=r"(value) : "r"(p) : "memory");
    return value;
}

// Returns 0 when the store succeeded, 1 when the reservation was lost.
inline uint32_t port_StoreExclusive8(volatile uint8_t* p, uint8_t value)
{
    uint32_t status;
    __asm__ volatile("strexb %0, %2, [%1]" : "=&r"(status) : "r"(p), "r"(static_cast<uint32_t>(value)) : "memory");
    return status;
}

// A 4-byte COMMON symbol, merged by the link with the one definition of the
// same name elsewhere in the image.
#define PORT_COMMON_SLOT(name) __asm__(".comm " #name ",4,4")
