"""The CRC-16 that ends a Modbus RTU frame, for tests that build replies."""

import struct


def crc(frame):
    """The frame's CRC-16 (polynomial 0xA001, from 0xFFFF), as its two bytes, low first."""
    value = 0xFFFF
    for byte in frame:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0xA001 if value & 1 else value >> 1
    return struct.pack("<H", value)
