// The touch demo image on any touches: presses, drags and releases at any
// point of the screen with any timing, through the converter, the
// sampler's interrupt and the widgets that the pointer messages reach.
// Each input starts from the booted demo with the touch screen connected.
//
// An input is a sequence of touches (at most kMaxTouches), 5 bytes each:
//   byte 0: milliseconds after the touch before (0-255);
//   byte 1: bit 0 set a press (a drag while pressed), clear a release;
//   bytes 2-3: x (little-endian, modulo 320); byte 4: y (modulo 240).
// The run goes on for kSettleNs after the last one, so that the sampler
// confirms it and the frame repaints.

#include <cstdint>

#include "board_devices.h"
#include "fuzz_input.h"
#include "image_fuzz.h"

namespace {

constexpr size_t kMaxTouches = 32;
constexpr uint64_t kSettleNs = 100 * sim::kNsPerMs;

imagefuzz::ImageFuzz* fuzz = nullptr;
sim::BoardDevices* devices = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz = new imagefuzz::ImageFuzz(PANEL_TOUCH_DEMO_ELF);
    devices = new sim::BoardDevices(fuzz->panel());
    fuzz->boot();
    devices->connectTouch();
    fuzz->runFor(100 * sim::kNsPerMs);
    fuzz->takeSnapshot();
    fuzz->countCoverage(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    fuzz->restore();
    sim::Machine& m = fuzz->machine();
    FuzzInput in(data, length);
    uint64_t at = m.now();
    for (size_t n = 0; n < kMaxTouches && in.left() > 0; ++n) {
        at += in.byte() * sim::kNsPerMs;
        const bool press = (in.byte() & 1) != 0;
        const int32_t x = in.word16() % sim::kScreenWidth;
        const int32_t y = in.byte() % sim::kScreenHeight;
        if (!press) {
            devices->touch.releaseAt(at);
            continue;
        }
        try {
            sim::TouchScreen::rawFor(devices->touch.calibration(), x, y);
        } catch (const std::invalid_argument&) {
            continue;  // a point that the converter cannot give under this calibration
        }
        devices->touch.pressAt(at, x, y);
    }
    fuzz->runUntil(at + kSettleNs);
    return 0;
}
