// The simulated touch screen put to use on the panel: an image that sets no
// calibration set and no sampler callback of its own (the monitor sets
// neither) is given a set and WidgetPointerMessage as the callback, and a
// script of presses and releases plays on virtual time.
//
// Script: one event per line, blank lines and '#' comments ignored.
//   calibration A B C D E F G   the seven-word set (before any event)
//   <ms> press <x> <y>          press, or drag while pressed, at a screen point
//   <ms> release
// Times are milliseconds from the start of the script and never go back.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "panel.h"
#include "touch_screen.h"

namespace sim {

// The calibration set that the image's g_plParmSet points to; none while
// it is null or points outside readable memory.
std::optional<TouchScreen::Calibration> imageCalibration(Panel& panel);

// Calibrates `touch` with the image's own set when it has one; otherwise
// writes `fallback` into memory that the image does not use and points
// g_plParmSet at it. Sets the sampler's callback to the bound
// WidgetPointerMessage slot unless the image has set one. Call after boot,
// which gives every variable its initial value. True when the image's own
// set is used.
bool connectTouchScreen(Panel& panel, TouchScreen& touch, const TouchScreen::Calibration& fallback);

// The touch screen lies over the whole display.
constexpr int32_t kScreenWidth = 320;
constexpr int32_t kScreenHeight = 240;

struct TouchEvent {
    uint64_t atNs;
    bool press;  // false: release
    int32_t x;
    int32_t y;
};

struct TouchScript {
    TouchScreen::Calibration calibration = TouchScreen::kDefaultCalibration;
    std::vector<TouchEvent> events;
    uint64_t endNs() const { return events.empty() ? 0 : events.back().atNs; }
};

// Throws Error naming `source` and the line for bad input, and for a press
// at a point that no raw reading maps onto under the script's calibration.
TouchScript parseTouchScript(std::istream& in, const std::string& source);

// Throws Error naming `source` when a press of the script lies where no raw
// reading maps under `set` (the image's own, which the script's line does
// not replace).
void checkTouchScript(const TouchScript& script, const TouchScreen::Calibration& set, const std::string& source);

// Schedules the script's events from now on.
void playTouchScript(Machine& machine, TouchScreen& touch, const TouchScript& script);

}  // namespace sim
