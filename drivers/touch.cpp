// Touch-screen sampler: the converter's interrupt steps through the four
// conversions of one (X, Y) pair, then calibrates, debounces and delays the
// pair through a four-pair ring before reporting it as a pointer message.

#include "panel/drivers.h"
#include "panel/registers/touch.h"
#include "panel/widget.h"
#include "port.h"

using namespace touch;

namespace {

enum : uint8_t {
    kPressed = 0x83,   // press confirmed; counts down to kReleased
    kReleased = 0x80,  // release confirmed
    kConfirmPairs = 3,
};

enum : int8_t { kRingFilling = -8 };  // first ring position after a confirmed press

}  // namespace

extern "C" {

constinit int16_t g_sTouchX = 0;
constinit int16_t g_sTouchY = 0;
constinit int16_t g_sTouchMin = 150;
constinit const int32_t* g_plParmSet = nullptr;
constinit uint8_t g_eDaughterType = 0;

// Private state, under plain symbol names for the tools that read the image.
static constinit uint32_t g_ulTSState __asm__("g_ulTSState") = 0;
static constinit uint8_t g_cState __asm__("g_cState") = 0;
static constinit int8_t g_cIndex __asm__("g_cIndex") = 0;
static constinit int16_t g_psSamples[8] __asm__("g_psSamples") = {};
static constinit tTouchHandlerFn g_pfnTSHandler __asm__("g_pfnTSHandler") = nullptr;

}  // extern "C"

namespace {

void portSet(PortReg reg, Pins pins)
{
    const uint32_t address = uint32_t(reg);
    port_Write32(address, port_Read32(address) | bits(pins));
}

void portClear(PortReg reg, Pins pins)
{
    const uint32_t address = uint32_t(reg);
    port_Write32(address, port_Read32(address) & ~bits(pins));
}

void portWrite(Pins mask, Pins value) { port_Write32(portData(mask), bits(value)); }

void selectInput(AdcInput input) { port_Write32(uint32_t(AdcReg::Seq3InputSelect), uint32_t(input)); }

int16_t readResult() { return static_cast<int16_t>(port_Read32(uint32_t(AdcReg::Seq3Result))); }

bool variant0() { return g_eDaughterType == 0; }

// Both plates driven, pin 6 high: the X plate is set up for its reading.
void driveForX()
{
    portClear(PortReg::AnalogSelect, Pins::P6);
    portSet(PortReg::Direction, kPlatePins);
    if (variant0()) portSet(PortReg::Direction, kLowPins);
    portWrite(kPlatePins, Pins::P6);
    if (variant0()) portWrite(kLowPins, Pins::None);
    selectInput(AdcInput::X);
}

// Both plates driven, pin 7 high: the Y plate is set up for its reading.
void driveForY()
{
    portClear(PortReg::AnalogSelect, Pins::P7);
    portSet(PortReg::Direction, kPlatePins);
    if (variant0()) {
        portSet(PortReg::Direction, kLowPins);
        portWrite(kLowPins, Pins::None);
    }
    portWrite(kPlatePins, Pins::P7);
    selectInput(AdcInput::Y);
}

// Releases the sensing pin (and its plate's low end) to the converter.
void releaseSensing(Pins sensing, Pins lowEnd)
{
    portSet(PortReg::AnalogSelect, sensing);
    portClear(PortReg::Direction, sensing);
    if (variant0()) portClear(PortReg::Direction, lowEnd);
}

void report(uint32_t message, int16_t x, int16_t y)
{
    if (g_pfnTSHandler != nullptr) g_pfnTSHandler(message, x, y);
}

// (a·X + b·Y + c) ÷ divisor with wrapping products and sums; the quotient
// truncates toward zero, and the one quotient that overflows
// (INT32_MIN ÷ −1) wraps as the target's divide does.
int32_t calibrate(const int32_t* abc, int32_t divisor, int16_t rawX, int16_t rawY)
{
    const uint32_t sum =
        uint32_t(abc[0]) * uint32_t(int32_t(rawX)) + uint32_t(abc[1]) * uint32_t(int32_t(rawY)) + uint32_t(abc[2]);
    if (divisor == -1) return int32_t(0u - sum);
    return int32_t(sum) / divisor;
}

void keep(int index, int16_t x, int16_t y)
{
    g_psSamples[index] = x;
    g_psSamples[index + 1] = y;
}

void pressedPair(int16_t rawX, int16_t rawY)
{
    // Without a usable calibration the pair cannot be placed on the screen:
    // it is dropped and the press tracker stays where it is.
    const int32_t* set = g_plParmSet;
    if (set == nullptr || set[6] == 0) return;
    const auto x = static_cast<int16_t>(calibrate(set, set[6], rawX, rawY));
    const auto y = static_cast<int16_t>(calibrate(set + 3, set[6], rawX, rawY));

    if (g_cState != kPressed) {
        ++g_cState;
        if (g_cState == kConfirmPairs) {
            g_cState = kPressed;
            g_cIndex = kRingFilling;
            keep(0, x, y);
        }
        return;
    }
    if (g_cIndex == -2) {
        report(MSG_POINTER_DOWN, g_psSamples[0], g_psSamples[1]);
        keep(0, x, y);
        g_cIndex = 2;
    } else if (g_cIndex < 0) {
        keep(g_cIndex + 10, x, y);
        g_cIndex = static_cast<int8_t>(g_cIndex + 2);
    } else {
        report(MSG_POINTER_MOVE, g_psSamples[g_cIndex], g_psSamples[g_cIndex + 1]);
        keep(g_cIndex, x, y);
        g_cIndex = static_cast<int8_t>((g_cIndex + 2) & 7);
    }
}

void releasedPair()
{
    if (g_cState == 0) return;
    --g_cState;
    if (g_cState != kReleased) return;
    g_cState = 0;
    // While the ring is still filling no pointer-down went out, so there is
    // nothing to release.
    if (g_cIndex >= 0) report(MSG_POINTER_UP, g_psSamples[g_cIndex], g_psSamples[g_cIndex + 1]);
}

void processPair()
{
    if (g_sTouchX >= g_sTouchMin && g_sTouchY >= g_sTouchMin)
        pressedPair(g_sTouchX, g_sTouchY);
    else
        releasedPair();
}

}  // namespace

extern "C" {

void TouchScreenCallbackSet(tTouchHandlerFn handler) { g_pfnTSHandler = handler; }

void TouchScreenIntHandler(void)
{
    port_Write32(uint32_t(AdcReg::InterruptClear), kSeq3Interrupt);
    switch (g_ulTSState) {
    case 0:
        driveForX();
        g_ulTSState = 3;
        break;
    case 3:
        readResult();
        releaseSensing(Pins::P7, Pins::P3);
        g_ulTSState = 1;
        break;
    case 1:
        g_sTouchX = readResult();
        driveForY();
        g_ulTSState = 4;
        break;
    case 4:
        readResult();
        releaseSensing(Pins::P6, Pins::P2);
        g_ulTSState = 2;
        break;
    case 2:
        g_sTouchY = readResult();
        driveForX();
        processPair();
        g_ulTSState = 3;
        break;
    default:
        break;
    }
}

}  // extern "C"
