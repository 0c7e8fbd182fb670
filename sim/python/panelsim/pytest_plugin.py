"""pytest fixtures for the emulated panel: pytest -p panelsim.pytest_plugin.

Fixtures
    panel_image      the image a panel boots: PANEL_IMAGE in the environment,
                     the ini option panel_image, or --panel-image; override
                     the fixture to choose per module or test.
    modbus_slave     a panelsim.ModbusSlave in virtual time with the clock
                     values and no faults; override or parametrize it
                     (indirect) with a dict of ModbusSlave's arguments.
    panel            a Panel of panel_image with modbus_slave on COM1,
                     booted, closed after the test. A module that defines
                     panel_snapshot_seconds (or a fixture of that name)
                     starts each test from one snapshot taken that long
                     after boot, instead of booting each time.
    panel_factory    make(image, **Panel arguments): more panels, each
                     closed after the test.

On a failure the report gets a section per panel of the test with the
screenshot (written into the test's own temp folder) and its last serial
frames.
"""

import os

import pytest

import panelsim

_FRAMES_IN_REPORT = 12
_snapshots = {}


def pytest_addoption(parser):
    parser.addoption("--panel-image", default=None, help="the panel_app ELF image the panel fixture boots")
    parser.addini("panel_image", "the panel_app ELF image the panel fixture boots", default="")


def _describe(frame):
    return f"{frame.time:12.6f} {frame.port} {frame.direction:8} {frame.data.hex(' ')}" + (
        f"  ({frame.note})" if frame.note else "")


@pytest.fixture
def panel_image(request):
    image = (request.config.getoption("--panel-image") or os.environ.get("PANEL_IMAGE")
             or request.config.getini("panel_image"))
    if not image:
        pytest.skip("no panel image: give --panel-image, PANEL_IMAGE or the ini option panel_image")
    return image


@pytest.fixture
def modbus_slave(request):
    """The built-in Modbus slave model; parametrize indirectly with ModbusSlave's arguments."""
    return panelsim.ModbusSlave(**getattr(request, "param", {}))


@pytest.fixture
def panel_factory(request, tmp_path):
    made = []

    def make(image, **arguments):
        p = panelsim.Panel(image, **arguments)
        made.append(p)
        return p

    request.node._panelsim_panels = made
    request.node._panelsim_folder = tmp_path
    yield make
    for p in made:
        p.close()


@pytest.fixture
def panel(request, panel_factory, panel_image, modbus_slave):
    p = panel_factory(panel_image, com1=modbus_slave)
    seconds = getattr(request.module, "panel_snapshot_seconds", None)
    if "panel_snapshot_seconds" in request.fixturenames:
        seconds = request.getfixturevalue("panel_snapshot_seconds")
    if seconds is not None:
        # One snapshot per image and time, taken from a panel of its own
        # run that long; each test's panel starts from it.
        key = (os.fspath(panel_image), float(seconds))
        if key not in _snapshots:
            with panelsim.Panel(panel_image, com1=panelsim.ModbusSlave()) as first:
                first.run(seconds=seconds)
                _snapshots[key] = first.snapshot()
        p.restore(_snapshots[key])
    return p


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for n, p in enumerate(getattr(item, "_panelsim_panels", [])):
        try:
            shot = os.path.join(item._panelsim_folder, f"panel{n}-failure.png")
            p.save_screenshot(shot)
            frames = p.serial_trace[-_FRAMES_IN_REPORT:]
            text = [f"screenshot: {shot}", f"virtual time: {p.virtual_time:.6f} s",
                    f"last {len(frames)} serial frames:"] + ["  " + _describe(f) for f in frames]
        except Exception as e:  # a closed or ended panel still gets a line
            text = [f"panel not readable: {e}"]
        report.sections.append((f"panel {n}", "\n".join(text)))
