// The simulated touch screen put to use on the panel: the image is given a
// calibration set and WidgetPointerMessage as the sampler's callback (nothing
// in the system sets either), and a script of presses and releases plays on
// virtual time.
//
// Script: one event per line, blank lines and '#' comments ignored.
//   calibration A B C D E F G   the seven-word set (before any event)
//   <ms> press <x> <y>          press, or drag while pressed, at a screen point
//   <ms> release
// Times are milliseconds from the start of the script and never go back.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "panel.h"
#include "touch_screen.h"

namespace sim {

// Writes `set` into memory that the image does not use, points g_plParmSet
// at it and sets the sampler's callback to the bound WidgetPointerMessage
// slot; call after boot, which gives every variable its initial value.
void connectTouchScreen(Panel& panel, TouchScreen& touch, const TouchScreen::Calibration& set);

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

// Schedules the script's events from now on.
void playTouchScript(Machine& machine, TouchScreen& touch, const TouchScript& script);

}  // namespace sim
