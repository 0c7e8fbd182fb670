"""Fixtures of the live view's browser tests: panel-sim with --serve on a
free local port, and headless Chromium pages on it (Selenium)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import child  # noqa: E402  (from tests/support, shared with tests/python)
import modbus_slave as slaves  # noqa: E402

PANEL_SIM = os.environ.get("PANEL_SIM", "build/host/sim/cli/panel-sim")
MODBUS_SLAVE = os.environ.get("MODBUS_SLAVE", "build/host/tools/modbus-slave/modbus-slave")
CROSS_DIR = os.environ.get("PANEL_CROSS_DIR", "build/cross")


class PanelSim:
    """panel-sim --serve on the given image; stderr is collected."""

    def __init__(self, image, *args, work, address="127.0.0.1:0"):
        # One of its own: a test may run two at once.
        self.screenshot = tempfile.mkstemp(prefix="screen-", suffix=".png", dir=work)[1]
        command = [PANEL_SIM, "--image", os.path.join(CROSS_DIR, image), "--serve", address,
                   "--screenshot", self.screenshot, *args]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._url = threading.Event()
        self.url = None
        threading.Thread(target=self._read, daemon=True).start()
        if not self._url.wait(30):
            self.stop()
            raise AssertionError("panel-sim printed no URL:\n" + self.stderr())

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)
            match = re.search(r"live view at (http://\S+)", line)
            if match:
                self.url = match.group(1)
                self._url.set()
        self._url.set()

    def stderr(self):
        return "".join(self.lines)

    def fetch(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as reply:
            return reply.read()

    def stop(self):
        return child.end(self.process)


@pytest.fixture
def work():
    folder = tempfile.mkdtemp(prefix="live-view-test-")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def modbus_slave():
    """modbus_slave(*args) starts modbus-slave on a pseudo-terminal and gives its path."""
    with slaves.running(MODBUS_SLAVE) as start:
        yield start


@pytest.fixture
def panel_sim(work):
    started = []

    def start(image, *args, address="127.0.0.1:0"):
        sim = PanelSim(image, *args, work=work, address=address)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        code = sim.stop()
        assert code == 0, f"panel-sim exited with {code}:\n{sim.stderr()}"


def chromium_options(profile):
    options = webdriver.ChromeOptions()
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1600,1400",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return options


@pytest.fixture
def browser(work):
    """Opens pages: browser(url) gives a Chromium driver showing the page."""
    drivers = []

    def open_page(url, shown=True):
        """With `shown`, once the page shows the display and a status."""
        profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        options = chromium_options(profile)
        options.add_experimental_option("prefs", {"download.default_directory": profile})
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        drivers.append(driver)
        driver.get(url)
        page = Page(driver)
        if shown:
            page.wait(lambda: page.updates() > 0 and page.status() is not None, "no display update arrived")
        return page

    yield open_page
    for driver in drivers:
        try:
            driver.quit()
        except Exception:  # a page that a test closed itself
            pass


class Page:
    def __init__(self, driver):
        self.driver = driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, message, timeout=20):
        WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda _: condition(), message)

    def updates(self):
        return int(self.js("return Number(document.body.dataset.updates || 0)"))

    def status(self):
        state = self.js("return document.body.dataset.state || null")
        if state is None:
            return None
        return {
            "state": state,
            "paused": self.js("return document.body.dataset.paused") == "true",
            "touched": self.js("return document.body.dataset.touched") == "true",
            "virtualNs": int(self.js("return document.body.dataset.virtualNs")),
            "watch": self.js("return JSON.parse(document.body.dataset.watch || '{}')"),
        }

    def data(self, name):
        """document.body.dataset[name], or None."""
        return self.js("return document.body.dataset[arguments[0]] ?? null", name)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def connection(self):
        return self.js("return document.getElementById('connection').textContent")

    def pixels(self):
        """The canvas's pixels as (width, height, bytes RGB)."""
        data = self.js("""
            const c = document.getElementById('display');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
            return [c.width, c.height, btoa(s)];""")
        import base64
        return data[0], data[1], base64.b64decode(data[2])

    def send(self, text):
        self.js("socket.send(arguments[0])", text)

    def click(self, element_id):
        self.driver.find_element("id", element_id).click()


def read_png(data):
    """An 8-bit RGB PNG (as panel-sim writes it) as (width, height, bytes RGB)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, width, height, idat = 8, 0, 0, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            assert body[8] == 8 and body[9] == 2 and body[12] == 0, "8-bit RGB, not interlaced"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, b"".join(rows)


def wait_for(condition, message, timeout=20):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, message
        time.sleep(0.05)
