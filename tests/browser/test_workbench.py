"""The live view as a workbench, in headless Chromium: only what changed on
the wire, the time left, a refused page's reason, restart, recorded touches,
the serial monitor's Modbus frames, the keyboard, watches and view-only."""

import json
import os
import shutil
import subprocess
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import CROSS_DIR, PANEL_SIM, read_png, wait_for
from test_live_view import CLEAR, MAX_PAGES, RED_PEN, SKETCH, at_pixel, open_websocket, pause

WHOLE = [0, 0, 320, 240]


def test_a_label_change_sends_only_its_rectangles_after_one_whole_screen(panel_sim, browser, modbus_slave):
    # The live clock: the seconds label changes once a second.
    sim = panel_sim("panel_app.elf", "--com1", modbus_slave())
    page = browser(sim.url)
    seen = []

    def collect():
        areas = json.loads(page.data("areas"))
        if not seen or seen[-1] != (page.updates(), areas):
            seen.append((page.updates(), areas))
        return page.updates() >= 4

    page.wait(collect, "the clock did not change the display", timeout=30)
    first = page.updates()
    page.wait(lambda: page.updates() > first + 1, "no more updates", timeout=30)
    latest = json.loads(page.data("areas"))
    assert WHOLE not in latest, latest
    assert sum(w * h for _, _, w, h in latest) < 320 * 240 // 10, latest
    assert 1 <= len(latest) <= 4


def test_the_page_beyond_the_limit_says_the_panel_has_all_its_watchers_and_connects_when_one_leaves(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    sockets = [open_websocket(sim.url) for _ in range(MAX_PAGES)]
    try:
        assert all(sockets)
        page = browser(sim.url, shown=False)
        page.wait(lambda: f"the panel already has {MAX_PAGES} watchers" in page.connection(),
                  "the refused page does not say why")
        assert "connects when one of them leaves" in page.connection()
        sockets.pop().close()
        page.wait(lambda: page.connection() == "connected", "the page did not connect once a watcher left")
    finally:
        for s in sockets:
            s.close()


def test_a_run_with_an_end_shows_the_time_left(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--seconds", "600", "--realtime")
    page = browser(sim.url)
    page.wait(lambda: "s left of the run" in page.text("status"), "no time left shown")
    pause(page)
    status = page.text("status")
    virtual = float(status.split("virtual time ")[1].split(" s")[0])
    left = float(status.split(", ")[1].split(" s left")[0])
    assert abs(virtual + left - 600) < 0.002, status


def test_restart_boots_the_image_again_and_keeps_the_options(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--watch", "press_count")
    page = browser(sim.url)
    at_pixel(page, CLEAR).click().perform()
    page.wait(lambda: page.status()["watch"] == {"press_count": 1}, "the click did not count")
    before = page.status()["virtualNs"]
    page.click("restart")
    page.wait(lambda: page.data("run") == "2", "the page did not hear of the restart")
    page.wait(lambda: page.status()["watch"] == {"press_count": 0}, "the restarted image kept its count")
    assert page.status()["virtualNs"] < before
    at_pixel(page, CLEAR).click().perform()
    page.wait(lambda: page.status()["watch"] == {"press_count": 1}, "the restarted panel takes no touch")


def test_restart_on_another_image_of_the_folder_starts_panel_sim_again_on_it(panel_sim, browser, work):
    folder = os.path.join(work, "images")
    os.mkdir(folder)
    for name in ("touch_demo.elf", "panel_app.elf"):
        shutil.copy(os.path.join(CROSS_DIR, name), folder)
    os.symlink(os.path.join(CROSS_DIR, "panel_app.elf"), os.path.join(folder, "linked.elf"))  # could lead anywhere
    shutil.copy(os.path.join(CROSS_DIR, "panel_app.elf"), os.path.join(folder, ".hidden.elf"))
    sim = panel_sim(os.path.join(folder, "touch_demo.elf"))
    page = browser(sim.url)
    options = page.js("return [...document.getElementById('images').options].map((o) => o.value);")
    assert options == ["panel_app.elf", "touch_demo.elf"]
    page.js("socket.send('restart ../touch_demo.elf'); socket.send('restart missing.elf');")
    page.wait(lambda: "cannot start on missing.elf" in page.text("notice"), "a name outside the list was not refused")
    assert any("'restart' wants nothing or the file name of an image" in line for line in sim.lines), sim.stderr()
    Select(page.driver.find_element("id", "images")).select_by_value("panel_app.elf")
    page.click("restart")
    page.wait(lambda: page.driver.title.startswith("panel_app.elf"), "the page does not show the other image", timeout=30)
    assert any("starting again on " in line and line.rstrip().endswith("panel_app.elf") for line in sim.lines)
    page.wait(lambda: page.status()["virtualNs"] > 0, "the other image does not run")


def test_recorded_touches_played_back_with_touch_give_the_same_screen(panel_sim, browser, work):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    page.click("record")
    at_pixel(page, RED_PEN).click().perform()
    at_pixel(page, SKETCH).click_and_hold().pause(0.2).release().perform()
    page.wait(lambda: page.data("recorded") == "4", "the touches were not recorded")
    page.click("record")
    script = page.data("script")
    assert script.splitlines()[1].endswith(f"press {RED_PEN[0]} {RED_PEN[1]}"), script
    pause(page)
    live = read_png(sim.fetch("screenshot.png"))

    path = os.path.join(work, "touches.txt")
    with open(path, "w") as f:
        f.write(script)
    last_ms = int(script.strip().splitlines()[-1].split()[0])
    played = os.path.join(work, "played.png")
    run = subprocess.run([PANEL_SIM, "--image", os.path.join(CROSS_DIR, "touch_demo.elf"), "--touch", path,
                          "--seconds", str(last_ms / 1000 + 1), "--screenshot", played],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    with open(played, "rb") as f:
        assert read_png(f.read()) == live, "the played script gives another screen"


def test_a_session_recorded_with_touches_from_the_page_replays_to_the_same_screen(panel_sim, browser, work):
    record = os.path.join(work, "touches.rec")
    sim = panel_sim("touch_demo.elf", "--record", record)
    page = browser(sim.url)
    at_pixel(page, RED_PEN).click().perform()
    at_pixel(page, SKETCH).click_and_hold().pause(0.2).release().perform()
    page.wait(lambda: not page.status()["touched"] and page.status()["virtualNs"] > 0, "the touches did not end")
    time.sleep(0.3)
    assert sim.stop() == 0, sim.stderr()
    with open(sim.screenshot, "rb") as f:
        live = read_png(f.read())

    replayed = os.path.join(work, "replayed.png")
    run = subprocess.run([PANEL_SIM, "--image", os.path.join(CROSS_DIR, "touch_demo.elf"), "--replay", record,
                          "--screenshot", replayed], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "checkpoints as recorded" in run.stderr, run.stderr
    with open(replayed, "rb") as f:
        assert read_png(f.read()) == live, "the replay gives another screen"


def test_the_serial_monitor_reads_modbus_frames_good_exception_bad_crc_and_timeout(panel_sim, browser, modbus_slave):
    device = modbus_slave("--fault", "2:exception", "--fault", "3:bad-crc", "--fault", "4:no-reply")
    sim = panel_sim("panel_app.elf", "--com1", device, "--response-timeout", "100")
    page = browser(sim.url)
    rows = lambda: page.js("return [...document.querySelectorAll('#trace .frame')].map((r) => r.textContent)")
    page.wait(lambda: len(rows()) >= 10, "too few frames", timeout=30)
    text = "\n".join(rows())
    assert "request to slave 1: read 7 input registers from 0 (0x0000), CRC right" in text, text
    assert "reply of slave 1: 7 registers from 0: " in text, text
    assert "reply of slave 1: exception 4 (slave device failure) to function 4, CRC right" in text, text
    assert "CRC WRONG" in text, text
    assert "no reply: timeout" in text, text

    page.click("port1")  # COM1 filtered out
    assert rows() == []
    page.click("port1")
    # The panel runs on while the trace is cleared: frames may come after
    # the clear, none from before it.
    frame_time = lambda row: float(row[1:row.index("]")])
    last = max(frame_time(r) for r in rows())
    page.click("clearTrace")
    assert all(frame_time(r) > last for r in rows()), rows()


def test_keys_pause_step_toggle_fast_and_restart(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    assert "space pause or resume" in page.text("keys")
    body = page.driver.find_element("tag name", "body")
    body.send_keys(" ")
    page.wait(lambda: page.status()["paused"], "space did not pause")
    stopped = page.status()["virtualNs"]
    body.send_keys("s")
    page.wait(lambda: page.status()["virtualNs"] == stopped + 10_000_000, "s did not step one tick")
    body.send_keys("f")
    page.wait(lambda: page.js("return document.getElementById('speed').value") == "fast", "f did not go fast")
    body.send_keys(" ")
    page.wait(lambda: not page.status()["paused"], "space did not resume")
    body.send_keys("r")
    page.wait(lambda: page.data("run") == "2", "r did not restart")


def test_watches_added_and_removed_on_the_page_in_decimal_or_hex(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    names = page.js("return [...document.querySelectorAll('#symbols option')].map((o) => o.value)")
    assert "press_count" in names and "last_press" in names
    field = page.driver.find_element("id", "watchName")
    field.send_keys("press_count", Keys.ENTER)
    page.wait(lambda: page.status()["watch"] == {"press_count": 0}, "the watch was not added")
    field.send_keys("no_such_thing", Keys.ENTER)
    page.wait(lambda: "cannot watch no_such_thing" in page.text("notice"), "the unknown name was not refused")
    field.send_keys("last_press", Keys.ENTER)
    page.wait(lambda: "last_press" in page.status()["watch"], "the second watch was not added")
    from selenium.webdriver.support.ui import Select
    Select(page.driver.find_element("id", "radix")).select_by_value("16")
    page.wait(lambda: "last_press = 0xFFFFFFFF, 0xFFFFFFFF" in page.text("watch"), "no hex values")
    page.driver.find_element("css selector", "#watch button[data-name=press_count]").click()
    page.wait(lambda: list(page.status()["watch"]) == ["last_press"], "the watch was not removed")


def test_a_view_only_page_watches_but_cannot_touch_pause_or_restart(panel_sim, browser):
    sim = panel_sim("touch_demo.elf", "--view-only", "--watch", "press_count")
    page = browser(sim.url)
    for control in ("pause", "step", "restart", "record", "speed"):
        assert not page.driver.find_element("id", control).is_enabled(), control
    at_pixel(page, CLEAR).click().perform()
    for command in ("pause", "restart", "press 10 10"):
        page.send(command)
    wait_for(lambda: sum("may only watch" in line for line in sim.lines) >= 3, "the commands were not dropped:\n" +
             sim.stderr())
    before = page.status()["virtualNs"]
    page.wait(lambda: page.status()["virtualNs"] > before + 50_000_000, "the panel does not run")
    assert page.status()["watch"] == {"press_count": 0} and not page.status()["paused"]


def test_the_page_names_the_image_has_a_favicon_and_warns_of_no_calibration_only_where_touches_count(
        panel_sim, browser, modbus_slave):
    monitor = browser(panel_sim("panel_app.elf", "--com1", modbus_slave()).url)
    assert monitor.driver.title.startswith("panel_app.elf")
    assert "panel_app.elf" in monitor.text("title")
    assert monitor.js("return document.getElementById('calibration').hidden")
    sim = panel_sim("touch_demo.elf")
    assert sim.fetch("favicon.svg").startswith(b"<svg")
    demo = browser(sim.url)
    assert "No serial port is connected" in demo.text("trace")
    pause(demo)
    demo.wait(lambda: demo.driver.find_element("id", "step").is_enabled(), "step is not offered while paused")
    assert sim.stop() == 0
    demo.wait(lambda: demo.connection() == "lost the panel: connecting again", "the page did not lose the panel")
    for control in ("pause", "step", "stepi"):
        assert not demo.driver.find_element("id", control).is_enabled(), control


def test_the_zoom_is_a_whole_number_that_fits_and_is_kept_across_a_reload(panel_sim, browser):
    sim = panel_sim("touch_demo.elf")
    page = browser(sim.url)
    page.driver.set_window_size(1280, 900)
    page.wait(lambda: page.js("return [...document.getElementById('zoom').options].length") == 3,
              "the zooms offered are not those that fit")
    from selenium.webdriver.support.ui import Select
    Select(page.driver.find_element("id", "zoom")).select_by_visible_text("3")
    page.driver.refresh()
    page.wait(lambda: page.updates() > 0, "no display after the reload")
    assert page.js("return document.getElementById('zoom').value") == "3"
    width = page.js("return document.getElementById('display').clientWidth")
    assert width == 960
    top = page.js("return document.getElementById('controls').getBoundingClientRect().top")
    page.js("window.scrollTo(0, 600)")
    assert page.js("return document.getElementById('controls').getBoundingClientRect().top") <= max(top, 0) + 1
