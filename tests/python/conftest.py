"""Fixtures of the panelsim tests: the built images and modbus-slave, and
panelsim's own pytest plugin (panel, modbus_slave, panel_factory) with the
monitor image as its panel_image.

The images come from the cross build and modbus-slave from the host build
without sanitizers, as scripts/test.sh makes them; PANEL_APP_ELF,
PANEL_TOUCH_DEMO_ELF and MODBUS_SLAVE name other files.
"""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import modbus_slave  # noqa: E402  (from tests/support, shared with tests/browser)

pytest_plugins = ["panelsim.pytest_plugin"]


def _built(variable, default):
    path = pathlib.Path(os.environ.get(variable, ROOT / default))
    assert path.is_file(), f"{path} is missing: build it first (scripts/test.sh), or set {variable}"
    return path


@pytest.fixture
def monitor_image():
    return _built("PANEL_APP_ELF", "build/cross/panel_app.elf")


@pytest.fixture
def panel_image(monitor_image):
    return monitor_image


@pytest.fixture
def touch_demo_image():
    return _built("PANEL_TOUCH_DEMO_ELF", "build/cross/touch_demo.elf")


@pytest.fixture
def slave():
    """start(*args) runs modbus-slave with `args` on a new pseudo-terminal and
    returns the terminal's path; every slave is stopped after the test."""
    program = _built("MODBUS_SLAVE", "build/host-release/tools/modbus-slave/modbus-slave")
    with modbus_slave.running(program) as start:
        yield start


# With PANEL_COVERAGE=FOLDER (scripts/coverage.sh), each panel writes the lcov
# tracefile of what its image ran into FOLDER when it is closed, or at the end
# of the session when it is still open.
_COVERAGE = os.environ.get("PANEL_COVERAGE")


@pytest.fixture(autouse=True, scope="session")
def _coverage_of_every_panel():
    if not _COVERAGE:
        yield
        return
    import itertools
    import weakref
    import panelsim

    numbers = itertools.count()
    open_panels = weakref.WeakSet()
    original_init, original_close = panelsim.Panel.__init__, panelsim.Panel.close

    def write(panel):
        if panel in open_panels:
            open_panels.discard(panel)
            path = pathlib.Path(_COVERAGE) / f"python-{os.getpid()}-{next(numbers)}.info"
            try:
                panel.coverage(path)
            except (OSError, ValueError, RuntimeError):
                pass  # a closed or ended panel has nothing more to say

    def init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        open_panels.add(self)

    def close(self):
        write(self)
        original_close(self)

    panelsim.Panel.__init__, panelsim.Panel.close = init, close
    panelsim.Panel.__exit__ = lambda self, *exc: close(self)
    yield
    for panel in list(open_panels):
        write(panel)
