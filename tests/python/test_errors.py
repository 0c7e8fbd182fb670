"""Errors reach Python as exceptions: a fatal state of the image, bad arguments."""

import os
import re

import pytest

import panelsim


@pytest.fixture
def panel(monitor_image):
    with panelsim.Panel(monitor_image) as p:
        yield p


def test_call_through_a_null_slot_raises_fatal_error_with_the_cpu_state(panel):
    # As an image that left its serial slot unbound: the first timer period calls it.
    panel.write("uart_BinSendCmd", bytes(4))

    with pytest.raises(panelsim.FatalError) as caught:
        panel.run(seconds=2)

    fatal = caught.value
    assert fatal.kind == "null_call"
    # The PC is the call's own, not the address 0 it branched to.
    assert fatal.pc == fatal.registers["pc"] != 0
    assert panel.function_at(fatal.pc) == "mrm_ReadAIO"
    assert panel.read(fatal.pc, 2)[1] == 0x47 and panel.read(fatal.pc, 2)[0] & 0x87 == 0x80, "a blx rN"
    assert "call through a null slot (branch to address 0) from 0x" in str(fatal)
    assert re.search(r": blx r\d+\s+in mrm_ReadAIO, \S*fieldbus/mbrtum\.cpp:\d+", str(fatal)), \
        "the report names the instruction and its source line:\n" + str(fatal)
    assert " in mrm_ReadAIO" in str(fatal), "the call that went through the slot"
    # A branch to an even address: the core faults in an invalid state, escalated.
    assert "fault status: CFSR=0x00020000  HFSR=0x40000000: INVSTATE" in str(fatal)
    with pytest.raises(panelsim.FatalError):
        panel.run(seconds=1)
    assert panel.read_u16_array("AI_value") == [0] * 7, "memory stays readable"


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda p: p.run(), ValueError, "seconds, ticks or until"),
        (lambda p: p.run(seconds=-1), ValueError, "seconds"),
        (lambda p: p.run(seconds="1"), TypeError, "seconds"),
        (lambda p: p.run(until="AI_value"), ValueError, "AI_value is not a function"),
        (lambda p: p.run(until="no_such_function"), ValueError, "no symbol no_such_function"),
        (lambda p: p.press(320, 0), ValueError, "x must lie in 0..319"),
        (lambda p: p.press(10, 2.5), TypeError, "y must be an int"),
        (lambda p: p.move(10, 10), RuntimeError, "press() first"),
        (lambda p: p.tap(0, 240), ValueError, "tap(): y must lie in 0..239"),
        (lambda p: p.read(0, 4), ValueError, "not all mapped memory"),
        (lambda p: p.read(0x60000000), ValueError, "size is needed"),
        (lambda p: p.read_u16_array(0x60800000), ValueError, "read_u16_array(): count is needed"),
        (lambda p: p.read_u16_array(b"AI_value"), TypeError, "read_u16_array(): address_or_name"),
        (lambda p: p.read_u16_array(0, 2), ValueError, "read_u16_array(): 0x00000000 + 4 bytes"),
        (lambda p: p.write("AI_value", bytes(15)), ValueError, "do not fit AI_value"),
        (lambda p: p.write("AI_value", "text"), TypeError, "bytes-like"),
        (lambda p: panelsim.Panel("/nonexistent/panel_app.elf"), FileNotFoundError, "panel_app.elf: no such file"),
        (lambda p: panelsim.Panel(os.path.dirname(p.image)), FileNotFoundError, ": a directory, not a file"),
        (lambda p: panelsim.Panel("/dev/null"), FileNotFoundError, "/dev/null: not a regular file"),
        (lambda p: panelsim.Panel(__file__), ValueError, "not an ELF file"),
        (lambda p: panelsim.Panel(p.image, com1="/dev/null"), ValueError, "com1 /dev/null: not a serial device"),
        (lambda p: panelsim.Panel(p.image, touch_calibration=[1, 2]), ValueError, "seven words"),
        (lambda p: panelsim.Panel(p.image, flash=""), ValueError, "flash is empty"),
    ],
)
def test_bad_argument_raises_an_error_naming_it(panel, call, error, words):
    with pytest.raises(error) as caught:
        call(panel)
    assert words in str(caught.value)
    assert panel.run(ticks=1) == "time", "the panel runs on"
