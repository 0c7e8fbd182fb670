"""The plugin's snapshot: with panel_snapshot_seconds set, every test of the
module starts from one snapshot taken that long after boot, whatever the
test before it did."""

import pytest

panel_snapshot_seconds = 1.5


@pytest.mark.parametrize("scribble", [b"\x01" * 14, b"\x02" * 14, b"\x03" * 14])
def test_each_test_starts_from_the_snapshot_whatever_the_last_one_left(panel, scribble):
    assert 1.5 < panel.virtual_time < 1.51  # 1.5 s after the boot
    assert panel.read_u16_array("AI_value") == [2026, 12, 20, 0, 8, 0, 0]
    panel.write("AI_value", scribble)
    panel.run(seconds=0.2)
