/*
 * Reads a script of presses and releases, and connects the simulated touch screen to the image
 * that runs on the panel. Parsing checks each press against the calibration in the script; when
 * the image brings its own set, checkTouchScript must check the presses again under that one.
 * connectTouchScreen settles which set is in force, and playTouchScript then turns script times
 * into events on the machine's clock.
 */
#include "touch_panel.h"

#include <limits>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Free memory at the end of the data region.
constexpr uint32_t kCalibrationAddress = kDataBase + kDataSize - 64;

// Takes one whole word: "12ab" fails because stoll stops after two of its four characters. After a
// failure `value` may already hold a number out of range, so callers must not use it.
bool readInteger(std::istringstream& words, int64_t min, int64_t max, int64_t& value)
{
    std::string word;
    if (!(words >> word)) return false;
    size_t used = 0;
    try {
        value = std::stoll(word, &used, 10);
    } catch (const std::exception&) {
        return false;
    }
    return used == word.size() && value >= min && value <= max;
}

}  // namespace

std::optional<TouchScreen::Calibration> imageCalibration(Panel& panel)
{
    const uint32_t address = panel.read32("g_plParmSet");
    TouchScreen::Calibration set;
    if (address == 0 || !panel.machine().tryRead(address, set.data(), sizeof set)) return std::nullopt;
    return set;
}

bool connectTouchScreen(Panel& panel, TouchScreen& touch, const TouchScreen::Calibration& fallback)
{
    // Looked up before the fallback is installed: afterwards g_plParmSet is no longer null, and a
    // second call would take the fallback for the image's own set.
    const std::optional<TouchScreen::Calibration> own = imageCalibration(panel);
    if (own) {
        touch.setCalibration(*own);
    } else {
        touch.setCalibration(fallback);
        // The screen and the image must work from the same set, or a press would arrive at another
        // point than the script names.
        panel.machine().write(kCalibrationAddress, fallback.data(), sizeof fallback);
        panel.write32("g_plParmSet", kCalibrationAddress);
    }
    // The value stored in the WidgetPointerMessage slot is copied, not the address of the slot.
    if (panel.read32("g_pfnTSHandler") == 0) panel.write32("g_pfnTSHandler", panel.read32("WidgetPointerMessage"));
    return own.has_value();
}

void checkTouchScript(const TouchScript& script, const TouchScreen::Calibration& set, const std::string& source)
{
    for (const TouchEvent& e : script.events) {
        if (!e.press) continue;
        try {
            // The reading itself is not needed here, only the exception when there is none.
            TouchScreen::rawFor(set, e.x, e.y);
        } catch (const std::invalid_argument& error) {
            throw Error(source + ": at " + std::to_string(e.atNs / kNsPerMs) + " ms: " + error.what() +
                        " under the image's calibration");
        }
    }
}

TouchScript parseTouchScript(std::istream& in, const std::string& source)
{
    TouchScript script;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = source + ":" + std::to_string(number) + ": ";
        // The line is cut before it is split, so a line with nothing but a comment yields no word
        // and is skipped, yet still counts in the line numbers.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        std::string rest;
        if (first == "calibration") {
            // Presses are checked as they are read, so a later change of calibration would undo
            // those checks.
            if (!script.events.empty()) throw Error(where + "the calibration comes before every event");
            for (int32_t& word : script.calibration) {
                int64_t value;
                if (!readInteger(words, INT32_MIN, INT32_MAX, value))
                    throw Error(where + "calibration wants seven 32-bit integers");
                word = int32_t(value);
            }
            if (words >> rest) throw Error(where + "calibration wants seven 32-bit integers");
            continue;
        }
        std::istringstream time(first);
        int64_t ms;
        // The upper limit keeps the product with kNsPerMs below within 64 bits.
        if (!readInteger(time, 0, std::numeric_limits<int64_t>::max() / int64_t(kNsPerMs), ms))
            throw Error(where + "'" + first + "' is not a time in milliseconds");
        TouchEvent event{uint64_t(ms) * kNsPerMs, false, 0, 0};
        // Equal times are accepted; only a step back is an error.
        if (!script.events.empty() && event.atNs < script.events.back().atNs)
            throw Error(where + "time " + first + " lies before the event above");
        std::string action;
        words >> action;
        if (action == "press") {
            int64_t x, y;
            if (!readInteger(words, INT16_MIN, INT16_MAX, x) || !readInteger(words, INT16_MIN, INT16_MAX, y))
                throw Error(where + "press wants a screen point: <ms> press <x> <y>");
            // The last valid point is 319, 239. A press at x = 400 is reported here, while 40000
            // has already failed the 16-bit limit above.
            if (x < 0 || x >= kScreenWidth || y < 0 || y >= kScreenHeight)
                throw Error(where + "press " + std::to_string(x) + " " + std::to_string(y) + " lies outside the " +
                            std::to_string(kScreenWidth) + " x " + std::to_string(kScreenHeight) + " screen");
            event = {event.atNs, true, int32_t(x), int32_t(y)};
            try {
                // Tried now so that a bad press is reported with its line instead of throwing
                // while the script plays.
                TouchScreen::rawFor(script.calibration, event.x, event.y);
            } catch (const std::invalid_argument& e) {
                throw Error(where + e.what());
            }
        } else if (action != "release") {
            throw Error(where + "'" + action + "' is neither press nor release");
        }
        if (words >> rest) throw Error(where + "unexpected '" + rest + "' at the end");
        script.events.push_back(event);
    }
    return script;
}

void playTouchScript(Machine& machine, TouchScreen& touch, const TouchScript& script)
{
    // Taken once, so that the events share one origin: started at 5 ms, an event at 100 ms falls
    // at 105 ms.
    const uint64_t start = machine.now();
    for (const TouchEvent& e : script.events) {
        if (e.press)
            touch.pressAt(start + e.atNs, e.x, e.y);
        else
            touch.releaseAt(start + e.atNs);
    }
}

}  // namespace sim
