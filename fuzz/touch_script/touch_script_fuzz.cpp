// The touch-script parser of the emulated panel on any text. A script is
// either refused with sim::Error or taken; a taken one has its events in
// time order, every press on the screen, and for every press raw readings
// in the converter's range under the script's calibration.

#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "touch_panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), length));
    sim::TouchScript script;
    try {
        script = sim::parseTouchScript(in, "fuzz");
    } catch (const sim::Error&) {
        return 0;
    }
    uint64_t last = 0;
    for (const sim::TouchEvent& e : script.events) {
        FUZZ_CHECK(e.atNs >= last);
        last = e.atNs;
        if (!e.press) continue;
        FUZZ_CHECK(e.x >= 0 && e.x < sim::kScreenWidth && e.y >= 0 && e.y < sim::kScreenHeight);
        const sim::TouchScreen::Raw raw = sim::TouchScreen::rawFor(script.calibration, e.x, e.y);
        FUZZ_CHECK(raw.x >= 0 && raw.x <= int32_t(sim::TouchScreen::kFullScale));
        FUZZ_CHECK(raw.y >= 0 && raw.y <= int32_t(sim::TouchScreen::kFullScale));
    }
    FUZZ_CHECK(script.endNs() == last);
    return 0;
}
