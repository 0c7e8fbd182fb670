// Converter and port registers that the touch screen is wired to, as typed
// fields: a pin mask, a converter input and a register address cannot be
// mixed up. Shared by the sampler and the emulated panel's touch screen.
#pragma once

#include <stdint.h>

namespace touch {

// The four port pins of the touch screen; pins 6 and 2 drive the X plate,
// pins 7 and 3 the Y plate.
enum class Pins : uint32_t {
    None = 0,
    P2 = 0x04,
    P3 = 0x08,
    P6 = 0x40,
    P7 = 0x80,
};

constexpr Pins operator|(Pins a, Pins b) { return Pins(uint32_t(a) | uint32_t(b)); }
constexpr Pins operator&(Pins a, Pins b) { return Pins(uint32_t(a) & uint32_t(b)); }
constexpr uint32_t bits(Pins p) { return uint32_t(p); }

constexpr Pins kPlatePins = Pins::P6 | Pins::P7;  // driven on every board
constexpr Pins kLowPins = Pins::P2 | Pins::P3;    // driven only on variant 0

// Port registers addressed by number; the data register is reached through
// portData() since its address carries the pin mask.
enum class PortReg : uint32_t {
    Direction = 0x40024400,     // bit set = output
    AnalogSelect = 0x40024528,  // bit set = analog input
};

constexpr uint32_t kPortBase = 0x40024000;
constexpr uint32_t kPortDataEnd = kPortBase + 0x400;  // data window: mask in address bits 9..2

// Address of the data register through which a store changes only `mask`.
constexpr uint32_t portData(Pins mask) { return kPortBase + (bits(mask) << 2); }
static_assert(portData(kPlatePins) == 0x40024300 && portData(kLowPins) == 0x40024030);

// Converter registers of sample sequence 3.
enum class AdcReg : uint32_t {
    InterruptClear = 0x4003800C,   // interrupt status and clear
    Seq3InputSelect = 0x400380A0,  // input of the next conversion
    Seq3Result = 0x400380A8,       // one result per completed conversion
};

constexpr uint32_t kAdcBase = 0x40038000;
constexpr uint32_t kAdcEnd = kAdcBase + 0x1000;
constexpr uint32_t kSeq3Interrupt = 0x08;  // clears the sequence-3 interrupt

// Converter input of the sensing line for each axis.
enum class AdcInput : uint32_t {
    X = 0,  // pin 7
    Y = 1,  // pin 6
};

// External interrupt of a completed sequence-3 conversion.
constexpr uint32_t kAdcSeq3Irq = 17;

}  // namespace touch
