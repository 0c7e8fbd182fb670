// The messages between the live view's page and panel-sim.
//
// Page to panel (WebSocket text messages, one command each, at most
// kMaxCommand bytes, words separated by one space):
//   press X Y      press, or drag while pressed, at display pixel (X, Y)
//   release        lift the touch
//   pause | resume virtual time stops or goes on (a pause lands between two
//                  slices; a debugger's halt stops it too)
//   step           one tick (10 ms of virtual time) while stopped
//   stepi          one instruction of the image while stopped
//   realtime | fast  pace virtual time to the wall clock, or run flat out
//   ack            the page has drawn one display update
//   restart        boot the image again (the panel as it was when the
//                  pages began to drive it), the options kept
//   restart FILE   panel-sim starts again on image FILE, one of those
//                  beside the image it runs (the hello's "images"), the
//                  options kept
//   watch NAME     show image variable NAME in the status from now on
//   unwatch NAME   no longer
// Anything else is malformed and dropped by the caller with one line on
// standard error.
//
// Panel to page:
//   binary: a display update, one or more rectangles of the framebuffer,
//   one after the other, each:
//     byte 0       'D'
//     bytes 1..12  x, y, width, height, display width, display height
//                  (unsigned 16-bit, little-endian)
//     then         the rectangle's RGB565 pixels row by row, run-length
//                  coded: a control byte c < 0x80 is followed by c + 1
//                  pixels; c >= 0x80 by one pixel repeated c - 0x7F times
//                  (each pixel two bytes, little-endian)
//   text: JSON objects with a "type" of "status", "trace" (serial trace
//   lines), "events" (the timeline's LED, beeper, touch and flush events,
//   each with its virtual time "t") or "hello" (first, and again after a
//   restart: the image, the run's start and end, the COM ports, whether
//   pages may only watch, whether the image takes touches and can restart,
//   the images beside it that a restart may start on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace live {

constexpr size_t kMaxCommand = 64;

struct Command {
    enum class Kind { Press, Release, Pause, Resume, Step, StepInstruction, Realtime, Fast, Ack, Watch, Unwatch, Restart };
    Command(Kind k = Kind::Ack, int32_t px = 0, int32_t py = 0, std::string n = {})
        : kind(k), x(px), y(py), name(std::move(n))
    {
    }
    Kind kind;
    int32_t x;
    int32_t y;
    std::string name;  // Watch, Unwatch: a C identifier; Restart: an image's file name, or empty
    bool operator==(const Command&) const = default;
};

// A file name that `restart FILE` may give: a plain name of an ELF file in
// the image's own folder (no separator, no leading dot).
bool imageFileName(std::string_view name);
// One command for a display of `width` x `height` pixels; nothing, with
// `why` saying what is wrong, for anything malformed, oversized, unknown or
// off the display.
std::optional<Command> parseCommand(std::string_view message, int width, int height, std::string* why);

// Pixels x0..x1, y0..y1 inclusive.
struct Area {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0 || y1 < y0; }
    bool operator==(const Area&) const = default;
};

// The display update of `area` (inside the display) from `pixels`, a
// `width` x `height` RGB565 framebuffer row by row.
std::vector<uint8_t> encodeUpdate(std::span<const uint16_t> pixels, int width, int height, const Area& area);
// One update of several areas (none empty), in that order.
std::vector<uint8_t> encodeUpdate(std::span<const uint16_t> pixels, int width, int height,
                                  std::span<const Area> areas);

// Applies a display update to `pixels` (zeroed to the update's display
// size when `width`, `height` or its own size differ from it); false,
// leaving the pixels as they were, when the message is not a well-formed
// update (or its display is over 2048 pixels wide or high, or its areas name
// displays of different sizes). `areas`, when given, gets the areas.
bool applyUpdate(std::span<const uint8_t> message, int& width, int& height, std::vector<uint16_t>& pixels,
                 std::vector<Area>* areas);
inline bool applyUpdate(std::span<const uint8_t> message, int& width, int& height, std::vector<uint16_t>& pixels)
{
    return applyUpdate(message, width, height, pixels, nullptr);
}

// `text` as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace live
