"""The screen: text found in the image's own built-in font, a region compared
with a reference (a rectangle of another screen, or a PNG of its size), and
the colours between 0xRRGGBB, the display's RGB565 and the screenshot."""

import pytest

import panelsim

VALUES = (2026, 12, 20, 0, 8, 5, 3)
YEAR_FIELD = (22, 39, 62, 26)  # x, y, width, height of the year's box on the monitor's screen


def monitor(panel_factory, image, values=VALUES):
    panel = panel_factory(image, com1=panelsim.ModbusSlave(values=values))
    panel.run(seconds=1.5)  # the first read at 0.99 s, drawn by 1.5 s
    return panel


@pytest.mark.parametrize("year", [2026, 1999, 7, 65535])
def test_find_text_finds_a_value_centred_in_its_field_and_nothing_not_shown(panel_factory, monitor_image, year):
    panel = monitor(panel_factory, monitor_image, (year,) + VALUES[1:])
    box = panel.find_text(str(year))
    assert box is not None and (box.y, box.height) == (45, 14)
    x, _, width, _ = YEAR_FIELD
    assert abs((box.x + box.width / 2) - (x + width / 2)) <= 1
    assert panel.find_text(str(year) + "1") is None
    assert panel.screen().find_text(str(year)) == box


def test_find_text_gives_the_first_place_from_the_top_and_each_field_its_own(panel_factory, monitor_image):
    screen = monitor(panel_factory, monitor_image).screen()
    year, month, second = (screen.find_text(t) for t in ("2026", "12", "3"))
    assert screen.find_text("20") == (year.x, year.y, 14, 14)  # inside 2026, before the day's 20
    assert month.y == year.y and month.x > year.x + year.width
    assert second.y > year.y + year.height
    # The ink is there: the darkest pixel of the box is the text's colour.
    inked = {screen.colour(x, y) for x in range(year.x, year.x + year.width) for y in range(year.y, year.y + 14)}
    assert panelsim.shown(0x000000) in inked


@pytest.mark.parametrize("text, error", [("", ValueError), (2026, TypeError)])
def test_find_text_refuses_what_is_no_text(panel, text, error):
    with pytest.raises(error):
        panel.find_text(text)


def test_a_region_matches_a_png_of_it_and_differs_where_the_screen_changed(panel_factory, monitor_image, tmp_path):
    before = monitor(panel_factory, monitor_image).screen()
    reference = tmp_path / "year.png"
    before.crop(YEAR_FIELD).save(reference)
    after = monitor(panel_factory, monitor_image, (1999,) + VALUES[1:]).screen()
    month = (93, 39, 62, 26)

    assert before.compare(reference, region=YEAR_FIELD)
    changed = after.compare(reference, region=YEAR_FIELD)
    assert not changed and changed.differing > 10 and "pixels differ, first at" in changed.message
    assert after.compare(before, region=month)  # a whole screen: the same region of it
    assert not after.compare(before)
    wrong = after.compare(reference, region=month[:2] + (10, 10))
    assert not wrong and wrong.message == "the reference is 62x26, the region 10x10"


def test_matches_compares_a_region_with_a_reference_png_and_writes_the_diff(panel_factory, monitor_image, tmp_path):
    reference = tmp_path / "year.png"
    monitor(panel_factory, monitor_image).screen().crop(YEAR_FIELD).save(reference)
    assert monitor(panel_factory, monitor_image).matches(reference, tmp_path, region=YEAR_FIELD)
    mismatch = monitor(panel_factory, monitor_image, (1999,) + VALUES[1:]).matches(reference, tmp_path,
                                                                                   region=YEAR_FIELD)
    assert not mismatch and mismatch.diff_path and (tmp_path / "year.diff.png").is_file()


@pytest.mark.parametrize("region", [(0, 0, 321, 1), (319, 0, 2, 1), (0, 240, 1, 1), (0, 0, 0, 1), (1, 2, 3)])
def test_a_region_outside_the_screen_is_refused(panel, region):
    with pytest.raises((ValueError, TypeError)):
        panel.screen().crop(region)


@pytest.mark.parametrize("rgb, native, shown", [
    (0xFF0000, 0xF800, 0xFF0000),
    (0x00FF00, 0x07E0, 0x00FF00),
    (0x0000FF, 0x001F, 0x0000FF),
    (0xFFFFFF, 0xFFFF, 0xFFFFFF),
    (0x000000, 0x0000, 0x000000),
    (0x123456, 0x11AA, 0x103452),
])
def test_colours_go_from_rgb_to_rgb565_to_what_the_screenshot_shows(rgb, native, shown):
    assert panelsim.rgb565(rgb) == native
    assert panelsim.from_rgb565(native) == shown
    assert panelsim.shown(rgb) == shown


def test_every_rgb565_word_comes_back_from_what_the_screenshot_shows():
    assert all(panelsim.rgb565(panelsim.from_rgb565(w)) == w for w in range(0x10000))


def test_the_screen_shows_the_background_as_shown_says(panel):
    assert panel.screen().colour(0, 0) == panelsim.shown(0xFFFFFF)
