#!/usr/bin/env python3
"""Share of an image's basic blocks that a fuzz run reached.

Usage: image_blocks.py IMAGE.elf REACHED

IMAGE.elf's code is disassembled (arm-none-eabi-objdump) into its basic
blocks: a block starts at a function, at the target of a direct branch and
after every branch, call or return. REACHED holds the start address of each
block that the emulator ran, one a line in hex (what the image fuzz targets
write to PANEL_FUZZ_BLOCKS). Prints "R of T blocks (P %)".
"""
import re
import subprocess
import sys


def leaders(image):
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", image],
                         check=True, capture_output=True, text=True).stdout
    starts, after = set(), False
    branch = re.compile(r"^(b|bl|blx|bx|cbz|cbnz|tbb|tbh)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.n|\.w)?$")
    for line in out.splitlines():
        function = re.match(r"^([0-9a-f]{8}) <[^>]+>:$", line)
        if function:
            starts.add(int(function.group(1), 16))
            after = False
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        if mnemonic.startswith("."):  # data in the code: a literal pool
            after = False
            continue
        if after:
            starts.add(address)
        ends = bool(branch.match(mnemonic)) or ("pc" in operands.split(";")[0].split(",")[0] and
                                                 mnemonic.startswith(("pop", "ldr", "mov", "ldm")))
        if mnemonic.startswith("pop") and "pc" in operands:
            ends = True
        if branch.match(mnemonic) and not mnemonic.startswith(("bx", "tb")):
            target = re.match(r"^([0-9a-f]+)\b", operands.split(",")[-1].strip())
            if target:
                starts.add(int(target.group(1), 16))
        after = ends
    return starts


def main():
    if len(sys.argv) != 3:
        print("image_blocks.py: usage: image_blocks.py IMAGE.elf REACHED", file=sys.stderr)
        return 2
    blocks = leaders(sys.argv[1])
    with open(sys.argv[2]) as f:
        reached = {int(line, 16) for line in f if line.strip()}
    hit = len(blocks & reached)
    print(f"{hit} of {len(blocks)} blocks ({100.0 * hit / max(len(blocks), 1):.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
