// A display driver record on the host: records every entry call in order,
// draws into a framebuffer of native colours, and notes every call that
// breaks the driver's contract (outside the display, reversed range, count
// below one). Tests check the firmware's drawing on it; fontgen decodes its
// glyphs through it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "panel/graphics.h"

namespace capture {

struct DriverCall {
    enum Kind { Pixel, PixelRow, LineH, LineV, Fill, Flush };
    Kind kind;
    // Pixel: x, y. PixelRow: x, y, x0, count. LineH: x1, x2, y. LineV: x, y1, y2.
    // Fill: XMin, YMin, XMax, YMax.
    int32_t a = 0, b = 0, c = 0, d = 0;
    uint32_t colour = 0;
    int32_t bpp = 0;                   // PixelRow only
    const uint8_t* data = nullptr;     // PixelRow only
    const void* palette = nullptr;     // PixelRow only
    std::vector<uint8_t> bytes;        // PixelRow: the data bytes the call reads

    bool operator==(const DriverCall& o) const;
};

// Shorthands for expected call lists.
DriverCall pixel(int32_t x, int32_t y, uint32_t colour);
DriverCall lineH(int32_t x1, int32_t x2, int32_t y, uint32_t colour);
DriverCall lineV(int32_t x, int32_t y1, int32_t y2, uint32_t colour);
DriverCall fill(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour);
// A row call compared on x, y, x0, count, bpp, data pointer and palette pointer.
DriverCall pixelRow(int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp, const uint8_t* data,
                    const void* palette);

std::ostream& operator<<(std::ostream& os, const DriverCall& call);

class RecordingDisplay {
public:
    explicit RecordingDisplay(uint16_t width = 320, uint16_t height = 240);
    RecordingDisplay(const RecordingDisplay&) = delete;
    RecordingDisplay& operator=(const RecordingDisplay&) = delete;

    const DisplayDriver* driver() const { return &driver_; }
    DisplayDriver* driver() { return &driver_; }

    // The native colour this driver gives an application colour: the
    // channels swapped and a marker bit set, so an untranslated colour shows.
    static uint32_t native(uint32_t colour);

    // Drawing calls in order (TranslateColour is counted, not listed).
    std::vector<DriverCall> calls;
    int translateCount = 0;
    // One text line per contract violation.
    std::vector<std::string> violations;

    // Native colour of a pixel; `unset` where nothing has drawn.
    static constexpr uint32_t unset = 0xFFFFFFFFu;
    uint32_t at(int32_t x, int32_t y) const;
    void clear();  // forgets calls, violations and pixels

private:
    static RecordingDisplay& self(void* data);
    void set(int32_t x, int32_t y, uint32_t colour);
    bool inside(int32_t x, int32_t y) const;
    void check(bool ok, const DriverCall& call, const char* what);
    void paint(const DriverCall& call, int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, uint32_t colour,
               const char* reversed);

    static void drawPixel(void* data, int32_t x, int32_t y, uint32_t colour);
    static void drawPixelRow(void* data, int32_t x, int32_t y, int32_t x0, int32_t count, int32_t bpp,
                             const uint8_t* pixels, const void* palette);
    static void drawLineH(void* data, int32_t x1, int32_t x2, int32_t y, uint32_t colour);
    static void drawLineV(void* data, int32_t x, int32_t y1, int32_t y2, uint32_t colour);
    static void fillRect(void* data, const Rectangle* rect, uint32_t colour);
    static uint32_t translateColour(void* data, uint32_t colour);
    static void flush(void* data);

    DisplayDriver driver_{};
    std::vector<uint32_t> pixels_;
};

}  // namespace capture
