// Module hmi: panel graphics services, the image-draw slot, and CRC16.

#include "panel/fieldbus.h"
#include "panel/graphics.h"

extern "C" {

// ---- image-draw slot ------------------------------------------------------

constinit tImageDrawFn hmi_DrawImage = GrImageDraw;

// ---- panel graphics services (hmi_SetForeground, hmi_FillRect) -------------

void hmi_SetForeground(GrContext* context, uint32_t colour) { GrContextForegroundSet(context, colour); }

void hmi_FillRect(const GrContext* context, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    // Only the low 16 bits of each value count, as in a Rectangle field.
    const Rectangle rect = {static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                            static_cast<int16_t>(y2)};
    GrRectFill(context, &rect);
}

// ---- CRC16 -----------------------------------------------------------------

namespace {

struct CrcTable {
    uint16_t entry[256];
};

// The reflected table: entry i is the CRC register after shifting the byte i
// out through the polynomial, one bit at a time.
constexpr CrcTable crcTableFor(uint16_t polynomial)
{
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1u) != 0 ? (crc >> 1) ^ polynomial : crc >> 1);
        table.entry[i] = crc;
    }
    return table;
}

}  // namespace

uint32_t CRC16(const uint8_t* data, uint16_t length)
{
    static constexpr CrcTable wCRCTable __asm__("wCRCTable") = crcTableFor(0xA001);

    uint32_t crc = 0xFFFF;
    if (length == 0) return crc;
    // Tested at the bottom, the loop costs one compare and branch a byte.
    const uint8_t* const end = data + length;
    do {
        crc = wCRCTable.entry[(crc ^ *data++) & 0xFFu] ^ (crc >> 8);
    } while (data != end);
    return crc;
}

}  // extern "C"
