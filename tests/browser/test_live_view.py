"""The live view in a real browser: headless Chromium on panel-sim --serve."""

import http.client
import json
import shutil
import socket
import tempfile
import time
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import Select

from conftest import chromium_options, read_png, wait_for

ZOOM = 2  # the page's default zoom
RED_PEN = (285, 62)  # the touch demo's red pen button
CLEAR = (285, 209)   # its clear button
SKETCH = (60, 100)   # a point on its sketch area
MAX_PAGES = 24       # pages that panel-sim lets watch at once


def expand(rgb):
    """A 24-bit colour as the display shows it: RGB565 with the low bits filled."""
    r, g, b = rgb >> 19, (rgb >> 10) & 0x3F, (rgb >> 3) & 0x1F
    return bytes(((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)))


def pixel(image, x, y):
    width, _, rgb = image
    at = (y * width + x) * 3
    return rgb[at:at + 3]


def at_pixel(page, point, zoom=ZOOM):
    """Action chain on the canvas's CSS pixel that shows display pixel `point`."""
    canvas = page.driver.find_element("id", "display")
    # Offsets count from the centre of the element, whose 1-pixel border
    # cancels out.
    dx, dy = int((2 * point[0] + 1 - 320) * zoom // 2), int((2 * point[1] + 1 - 240) * zoom // 2)
    return ActionChains(page.driver).move_to_element_with_offset(canvas, dx, dy)


def pause(page):
    page.click("pause")
    page.wait(lambda: page.status()["paused"], "the panel did not pause")


@pytest.mark.parametrize("image", ["panel_app.elf", "touch_demo.elf"])
def test_canvas_pixels_are_the_framebuffer_as_panel_sim_screenshots_it(panel_sim, browser, image):
    sim = panel_sim(image)
    page = browser(sim.url)
    if image == "touch_demo.elf":  # something more than flat colours
        at_pixel(page, SKETCH).click_and_hold().pause(0.1).move_by_offset(120, 60).pause(0.1) \
            .move_by_offset(80, -40).pause(0.1).release().perform()
        page.wait(lambda: not page.status()["touched"] and pixel(page.pixels(), *SKETCH) != b"\xff\xff\xff",
                  "the drag drew nothing")
    pause(page)
    with open(sim.screenshot, "rb") as f:
        screenshot = read_png(f.read())
    assert screenshot[:2] == (320, 240)
    page.wait(lambda: page.pixels() == screenshot, "the canvas differs from panel-sim's screenshot")
    assert read_png(sim.fetch("screenshot.png")) == screenshot, "the page's screenshot is the same PNG"


def test_click_on_a_button_changes_the_canvas_and_the_image_gets_the_press_at_that_point(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--watch", "last_press", "--watch", "press_count")
    page = browser(sim.url)
    assert pixel(page.pixels(), 265, 45) == expand(0xFFFFFF)
    at_pixel(page, RED_PEN).click_and_hold().perform()
    page.wait(lambda: pixel(page.pixels(), 265, 45) == expand(0x505860), "the button did not show itself pressed")
    ActionChains(page.driver).release().perform()
    page.wait(lambda: pixel(page.pixels(), 265, 45) == expand(0xFFFFFF), "the button did not show itself released")

    watch = page.status()["watch"]
    assert watch["press_count"] == 1
    x, y = watch["last_press"]
    assert abs(x - RED_PEN[0]) <= 1 and abs(y - RED_PEN[1]) <= 1, watch
    assert int(page.js("return document.body.dataset.beeps")) == 1

    at_pixel(page, CLEAR).click().perform()  # a click quicker than the sampler's debouncing
    page.wait(lambda: page.status()["watch"]["press_count"] == 2, "the quick click was lost")
    assert page.status()["watch"]["last_press"] != [x, y]


@pytest.mark.parametrize("zoom", [1, 3, 4])
def test_each_zoom_shows_display_pixels_as_square_blocks_and_presses_the_pixel_under_the_mouse(panel_sim, browser,
                                                                                                zoom):
    sim = panel_sim("touch_demo.elf", "--watch", "last_press")
    page = browser(sim.url)
    Select(page.driver.find_element("id", "zoom")).select_by_visible_text(str(zoom))
    size = page.js("const c = document.getElementById('display'); return [c.clientWidth, c.clientHeight, c.width];")
    assert size == [320 * zoom, 240 * zoom, 320]
    assert page.js("return getComputedStyle(document.getElementById('display')).imageRendering") == "pixelated"
    at_pixel(page, CLEAR, zoom).click().perform()
    page.wait(lambda: page.status()["watch"]["last_press"] != [-1, -1], "the click did not reach the image")
    x, y = page.status()["watch"]["last_press"]
    assert abs(x - CLEAR[0]) <= 1 and abs(y - CLEAR[1]) <= 1


def test_a_narrow_window_shrinks_the_display_to_fit_and_presses_the_pixel_under_the_mouse(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--watch", "last_press")
    page = browser(sim.url)
    page.driver.set_window_size(500, 900)
    page.wait(lambda: page.js("return document.documentElement.scrollWidth <= window.innerWidth"),
              "the page is wider than the window")
    width, height = page.js("const c = document.getElementById('display'); return [c.clientWidth, c.clientHeight];")
    assert width < 320 * ZOOM and abs(height - width * 3 / 4) <= 1, (width, height)
    at_pixel(page, CLEAR, width / 320).click().perform()
    page.wait(lambda: page.status()["watch"]["last_press"] != [-1, -1], "the click did not reach the image")
    x, y = page.status()["watch"]["last_press"]
    assert abs(x - CLEAR[0]) <= 1 and abs(y - CLEAR[1]) <= 1


WATCHED = [
    ("32-bit values", "touch_demo.elf", "last_press", [-1, -1]),
    ("a word", "touch_demo.elf", "press_count", 0),
    ("unsigned 16-bit values, one above 32767", "panel_app.elf", "AI_value",
     [2026, 12, 20, 0, 10, 56, 40000]),
    ("a record of pointers and coordinates", "panel_app.elf", "g_sRoot",
     {"Size": 32, "Parent": None, "Next": None, "Child": "CanvasFrame1", "Display": None,
      "Position": {"XMin": 0, "YMin": 0, "XMax": 0, "YMax": 0}, "MsgProc": "WidgetDefaultMsgProc"}),
]


@pytest.mark.parametrize("image, variable, value", [case[1:] for case in WATCHED], ids=[case[0] for case in WATCHED])
def test_a_watched_variable_shows_each_of_its_values(panel_sim, browser, modbus_slave, image, variable, value):
    args = ["--watch", variable]
    if variable == "AI_value":
        args += ["--com1", modbus_slave("--values", ",".join(map(str, value)))]
    page = browser(panel_sim(image, *args).url)
    page.wait(lambda: page.status()["watch"] == {variable: value}, f"{variable} is not shown as {value}")
    shown = ", ".join(map(str, value)) if isinstance(value, list) else \
        json.dumps(value, separators=(",", ":")) if isinstance(value, dict) else str(value)
    assert page.driver.find_element("id", "watch").text == f"{variable} = {shown}"


def websocket_handshake(url, origin):
    """The HTTP status of a WebSocket opening handshake on /live; None when
    the server closes the connection instead."""
    address = urllib.parse.urlparse(url)
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
    headers = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    if origin:
        headers["Origin"] = origin
    connection.request("GET", "/live", headers=headers)
    try:
        return connection.getresponse().status
    except http.client.RemoteDisconnected:
        return None
    finally:
        connection.close()


def open_websocket(url):
    """A WebSocket on /live that is never read: the socket once the server
    answered the handshake, None when it refused it."""
    address = urllib.parse.urlparse(url)
    connection = socket.create_connection((address.hostname, address.port), timeout=10)
    connection.sendall((f"GET /live HTTP/1.1\r\nHost: {address.netloc}\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = connection.recv(1)
        if not chunk:
            connection.close()
            return None
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        connection.close()
        return None
    return connection


def test_pages_beyond_the_limit_are_refused_once_and_the_server_still_answers(panel_sim):
    sim = panel_sim("panel_app.elf")
    pages = [open_websocket(sim.url) for _ in range(MAX_PAGES)]
    try:
        assert all(pages), "a page within the limit was refused"
        assert open_websocket(sim.url) is None and open_websocket(sim.url) is None
        assert sim.fetch("").startswith(b"<!DOCTYPE html>")
        wait_for(lambda: any(f"refused a page: {MAX_PAGES} pages already watch the panel" in line
                             for line in sim.lines), "the refusal was not reported:\n" + sim.stderr())
        assert sum("refused a page" in line for line in sim.lines) == 1
    finally:
        for page in pages:
            if page:
                page.close()

    def let_in():
        page = open_websocket(sim.url)
        if page:
            page.close()
        return page is not None
    wait_for(let_in, "no page is let in once the others closed")


def raw_reply(url, request):
    """Everything the server sends back for `request` (bytes) until it closes."""
    address = urllib.parse.urlparse(url)
    with socket.create_connection((address.hostname, address.port), timeout=10) as connection:
        connection.sendall(request)
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
        return reply


@pytest.mark.parametrize("path", ["/", "/live.js", "/screenshot.png", "/nothing-here"])
def test_a_head_request_gets_the_headers_of_a_get_and_no_body(panel_sim, path):
    sim = panel_sim("touch_demo.elf")  # whose screen stays as it is once drawn
    # The server has the display once it answers for it: the --screenshot
    # file can be written a slice before the display is published.
    host = urllib.parse.urlparse(sim.url).netloc
    shown = f"GET /screenshot.png HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    wait_for(lambda: raw_reply(sim.url, shown).startswith(b"HTTP/1.1 200"), "the panel showed nothing")
    get = raw_reply(sim.url, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    head = raw_reply(sim.url, f"HEAD {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    get_headers, _, body = get.partition(b"\r\n\r\n")
    assert body and head == get_headers + b"\r\n\r\n"


def test_websockets_are_refused_to_pages_of_other_sites(panel_sim):
    sim = panel_sim("panel_app.elf")
    assert websocket_handshake(sim.url, sim.url.rstrip("/")) == 101
    assert websocket_handshake(sim.url, None) == 101
    assert websocket_handshake(sim.url, "http://example.com") != 101
    wait_for(lambda: any("refused a WebSocket from the page of another site (http://example.com)" in line
                         for line in sim.lines), "the refusal was not reported:\n" + sim.stderr())


def test_pause_stops_virtual_time_and_step_runs_one_tick(panel_sim, browser):
    sim = panel_sim("panel_app.elf")
    page = browser(sim.url)
    pause(page)
    stopped = page.status()["virtualNs"]
    time.sleep(0.5)  # the time that must not pass on the panel
    assert page.status()["virtualNs"] == stopped
    assert page.status()["virtualNs"] == stopped

    page.click("step")
    page.wait(lambda: page.status()["virtualNs"] != stopped, "step did not run")
    stepped = page.status()["virtualNs"]
    assert 10_000_000 <= stepped - stopped < 11_000_000, "one 10 ms tick"

    page.click("pause")  # now reads Resume
    page.wait(lambda: not page.status()["paused"] and page.status()["virtualNs"] > stepped + 50_000_000,
              "virtual time did not go on after resume")


def test_steps_asked_for_while_one_runs_are_dropped_and_one_instruction_steps_alone(panel_sim, browser):
    sim = panel_sim("panel_app.elf")
    page = browser(sim.url)
    pause(page)
    stopped = page.status()["virtualNs"]
    page.js("for (let i = 0; i < 1000; ++i) socket.send('step');")
    page.wait(lambda: page.status()["virtualNs"] > stopped and page.status()["paused"], "no step ran")
    time.sleep(1)  # the steps that would have been queued would run meanwhile
    assert page.status()["paused"]
    # A step that ends before the next request arrives lets that one run: how
    # many do depends on the machine's load, but nowhere near all 1000 (10 s).
    assert page.status()["virtualNs"] - stopped < 1_000_000_000, "at most a few of 1000 steps ran"

    page.click("stepi")
    page.wait(lambda: page.status()["state"].startswith("halted at ") and
              page.status()["state"].endswith("(step)"), "one instruction did not halt in the image")


def test_the_end_of_the_run_stands_out_in_the_status_with_nothing_running(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--seconds", "60", "--realtime")
    page = browser(sim.url)
    Select(page.driver.find_element("id", "speed")).select_by_value("fast")
    page.wait(lambda: page.status()["state"] == "time up", "the page did not learn that the run ended")
    status = page.js("return document.getElementById('status').textContent")
    assert "0.00 M instructions/s, 0.00 x real time" in status and status.endswith("time up"), status
    assert page.js("return document.getElementById('status').classList.contains('ended')")


def test_a_second_page_sees_the_same_display(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    first = browser(sim.url)
    second = browser(sim.url)
    at_pixel(first, SKETCH).click_and_hold().pause(0.1).move_by_offset(100, 100).pause(0.1).release().perform()
    first.wait(lambda: pixel(second.pixels(), SKETCH[0] + 25, SKETCH[1] + 25) != b"\xff\xff\xff",
               "the second page did not see the first page's drag")
    pause(second)
    with open(sim.screenshot, "rb") as f:
        screenshot = read_png(f.read())
    for page in (first, second):
        page.wait(lambda: page.pixels() == screenshot, "a page differs from panel-sim's screenshot")


def test_a_page_that_disconnects_mid_drag_releases_the_touch(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    watcher = browser(sim.url)
    toucher = browser(sim.url)
    at_pixel(toucher, SKETCH).click_and_hold().move_by_offset(40, 0).perform()
    watcher.wait(lambda: watcher.status()["touched"], "the press did not reach the panel")
    toucher.driver.quit()
    watcher.wait(lambda: not watcher.status()["touched"], "the touch was not released")


BAD_MESSAGES = [
    ("empty", "''"),
    ("unknown word", "'jump'"),
    ("press without a point", "'press 1'"),
    ("negative coordinate", "'press -1 5'"),
    ("point off the display", "'press 320 0'"),
    ("too many arguments", "'press 1 2 3'"),
    ("argument to a plain command", "'pause now'"),
    ("control character", "'pause\\n'"),
    ("binary", "new Uint8Array([1, 2, 3])"),
]


def test_malformed_messages_are_dropped_with_one_line_each_and_the_panel_goes_on(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    for _, message in BAD_MESSAGES:
        page.js(f"socket.send({message})")
    dropped = lambda: [line for line in sim.lines if "dropped a" in line]
    page.wait(lambda: len(dropped()) == len(BAD_MESSAGES), "not every bad message was reported")
    before = page.status()["virtualNs"]
    page.wait(lambda: page.status()["virtualNs"] > before + 50_000_000, "the panel stopped")
    pause(page)
    assert len(dropped()) == len(BAD_MESSAGES), sim.stderr()
    assert sim.process.poll() is None


def test_an_oversized_message_closes_the_page_which_connects_again_and_the_panel_goes_on(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    page.wait(lambda: page.status() is not None, "the page got no status")
    page.js("socket.send('x'.repeat(100000))")
    wait_for(lambda: any("closed for a message of more than 64 bytes" in line for line in sim.lines),
             "the close was not reported:\n" + sim.stderr())
    before = page.status()["virtualNs"]
    page.wait(lambda: page.status()["virtualNs"] > before + 50_000_000, "the page did not connect again")
    assert sim.process.poll() is None


@pytest.mark.parametrize("host", ["evil.example", "127.0.0.2"])
def test_requests_that_name_another_host_are_refused(panel_sim, host):
    sim = panel_sim("panel_app.elf")
    port = urllib.parse.urlparse(sim.url).port
    for path in ["/", "/screenshot.png", "/live.js"]:
        reply = raw_reply(sim.url, f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        assert reply.startswith(b"HTTP/1.1 421"), reply[:100]


def test_a_site_whose_name_resolves_to_the_panel_gets_neither_the_page_nor_the_screenshot(panel_sim, work):
    """DNS rebinding: the browser takes evil.example for the panel's address."""
    sim = panel_sim("touch_demo.elf")
    port = urllib.parse.urlparse(sim.url).port
    options = chromium_options(tempfile.mkdtemp(prefix="profile-", dir=work))
    options.add_argument("--host-resolver-rules=MAP evil.example 127.0.0.1")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    try:
        driver.get(f"http://evil.example:{port}/")
        assert "answers only for the address it listens on" in driver.page_source
        status = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/screenshot.png').then((r) => done(r.status), () => done(-1));")
        assert status == 421
    finally:
        driver.quit()
    assert any("refused a request for another host (evil.example:" in line for line in sim.lines), sim.stderr()


def test_a_page_says_when_panel_sim_stops_and_connects_again_when_it_is_back(panel_sim, browser):
    first = panel_sim("touch_demo.elf")
    page = browser(first.url)
    assert page.connection() == "connected"
    assert first.stop() == 0
    page.wait(lambda: page.status()["state"] == "stopped", "the page did not learn that the run stopped")
    page.wait(lambda: page.connection() == "lost the panel: connecting again", "the page did not say it lost the panel")

    port = urllib.parse.urlparse(first.url).port
    again = panel_sim("touch_demo.elf", "--watch", "press_count", address=f"127.0.0.1:{port}")
    page.wait(lambda: page.connection() == "connected", "the page did not connect again")
    page.wait(lambda: page.status()["state"] == "running", "the page shows no status of the new run")
    at_pixel(page, CLEAR).click().perform()
    page.wait(lambda: page.status()["watch"].get("press_count") == 1, "the new run does not take the page's touches")
    assert "dropped" not in again.stderr()
