"""The display as Python sees it: RGB rows, PNG files and Pillow images."""

import sys

import PIL.Image
import pytest

import panelsim


def test_screen_is_rgb_rows_that_png_files_and_pillow_images_hold_alike(monitor_image, tmp_path, monkeypatch):
    with panelsim.Panel(monitor_image) as panel:
        screen = panel.screen()
        assert (screen.width, screen.height, len(screen.pixels)) == (320, 240, 320 * 240 * 3)
        assert screen.pixel(0, 0) == (255, 255, 255)
        x, y = panel.read_u16_array("Year4", 12)[10:12]  # the label's top left corner
        assert screen.pixel(x, y) == (0, 0, 0)
        assert screen.pixels[3 * (320 * y + x) : 3 * (320 * y + x) + 3] == bytes(3)

        panel.save_screenshot(tmp_path / "screen.png")
        assert PIL.Image.open(tmp_path / "screen.png").convert("RGB").tobytes() == screen.pixels
        assert screen.to_pil().tobytes() == screen.pixels

        monkeypatch.setitem(sys.modules, "PIL.Image", None)
        with pytest.raises(ImportError, match="python3-pil"):
            screen.to_pil()
