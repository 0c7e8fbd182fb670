"""The touch demo image under taps from Python."""

import panelsim


def test_tap_on_a_pen_button_beeps_and_the_image_records_the_point(touch_demo_image):
    with panelsim.Panel(touch_demo_image) as panel:
        panel.run(seconds=0.1)
        assert panel.beeps == []

        start = panel.virtual_time
        panel.tap(285, 62, ms=100)

        assert [start < beep.time < start + 0.1 for beep in panel.beeps] == [True]
        x, y = (int.from_bytes(panel.read("last_press", 8)[i : i + 4], "little", signed=True) for i in (0, 4))
        assert (x, y) == (285, 62)
        assert panel.service_calls["WidgetPointerMessage"] > 0
