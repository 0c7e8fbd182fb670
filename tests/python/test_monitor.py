"""The monitor image against modbus-slave, driven from Python."""

import pathlib

import panelsim

REFERENCES = pathlib.Path(__file__).resolve().parents[1] / "emulated_panel/frames/reference"
READ_REQUEST = bytes.fromhex("01 04 00 00 00 07 B1 C8")


def values_arg(values):
    """modbus-slave's --values argument for seven register values."""
    return ",".join(str(v) for v in values)


def test_fixed_values_reach_ai_value_and_the_screen_after_the_first_timer_period(monitor_image, slave, tmp_path):
    values = [2024, 5, 17, 5, 10, 3, 65535]
    with panelsim.Panel(monitor_image, com1=slave("--values", values_arg(values))) as panel:
        assert panel.run(seconds=5, until="Timer11OnExecute") == "until"
        assert 0.98 < panel.virtual_time < 1.0
        assert panel.read_u16_array("AI_value") == [0] * 7, "stopped before the handler reads"

        assert panel.run(ticks=2) == "time"
        assert panel.read_u16_array("AI_value") == values
        match = panel.matches(REFERENCES / "values.png", tmp_path)
        assert match, match.message
        assert [(f.port, f.direction, f.data) for f in panel.serial_trace] == [
            ("COM1", "sent", READ_REQUEST),
            ("COM1", "received", panel.serial_trace[1].data),
        ]
        assert panel.serial_trace[1].data[3:17] == b"".join(v.to_bytes(2, "big") for v in values)


def test_faulted_reply_keeps_the_previous_values(monitor_image, slave):
    first, second = [1, 2, 3, 4, 5, 6, 7], [10, 20, 30, 40, 50, 60, 70]
    device = slave("--values", values_arg(first), "--values", values_arg(second), "--fault", "2:bad-crc")
    with panelsim.Panel(monitor_image, com1=device) as panel:
        # Requests go out every second from 0.99 s; each exchange takes 14 ms.
        panel.run(seconds=1.5)
        assert panel.read_u16_array("AI_value") == first
        shown = panel.screen().pixels

        panel.run(seconds=1)
        assert len(panel.serial_trace) == 4, "the second request got its reply"
        assert panel.read_u16_array("AI_value") == first
        assert panel.screen().pixels == shown

        panel.run(seconds=1)
        assert panel.read_u16_array("AI_value") == second
        assert panel.screen().pixels != shown
