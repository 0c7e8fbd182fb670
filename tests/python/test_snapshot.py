"""Snapshots from Python: boot once, snapshot, and start each case from it."""

import pytest

import panelsim

RED_PEN = (285, 62)  # the touch demo's red pen button


def run_and_record(panel, seconds):
    panel.run(seconds=seconds)
    return (panel.virtual_time, panel.instructions, panel.screen().pixels, panel.serial_trace[-3:],
            panel.read("last_press"), len(panel.beeps))


def test_a_run_after_a_restore_is_the_run_after_the_snapshot(touch_demo_image, tmp_path):
    with panelsim.Panel(touch_demo_image) as panel:
        panel.run(seconds=0.5)
        panel.press(*RED_PEN)  # held across the snapshot: the touch screen's state is in it
        panel.run(ticks=3)
        start = panel.snapshot()
        assert start.virtual_time == pytest.approx(panel.virtual_time)
        panel.release()
        first = run_and_record(panel, 1.5)

        panel.restore(start)
        assert panel.virtual_time == pytest.approx(start.virtual_time)
        panel.release()
        assert run_and_record(panel, 1.5) == first

        path = tmp_path / "demo.state"
        start.save(path)
    with panelsim.Panel(touch_demo_image) as fresh:
        fresh.load_state(path)
        fresh.release()
        assert run_and_record(fresh, 1.5) == first


def test_a_snapshot_is_refused_inside_the_images_code_and_for_another_image(monitor_image, touch_demo_image,
                                                                           tmp_path):
    with panelsim.Panel(monitor_image) as panel:
        assert panel.run(seconds=5, until="Timer11OnExecute") == "until"
        with pytest.raises(RuntimeError, match="snapshot\\(\\): .*not at rest.*run on a few milliseconds"):
            panel.snapshot()
        panel.run(seconds=0.005)
        monitor = panel.snapshot()
    with panelsim.Panel(touch_demo_image) as other:
        with pytest.raises(ValueError, match="restore\\(\\): .*another image"):
            other.restore(monitor)
        (tmp_path / "cut.state").write_bytes(b"not a state file")
        with pytest.raises(ValueError, match="load_state\\(\\): "):
            other.load_state(tmp_path / "cut.state")
        assert other.run(ticks=1) == "time", "a refused restore changes nothing"
