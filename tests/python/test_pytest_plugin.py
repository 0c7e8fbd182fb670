"""panelsim's pytest plugin: the booted panel with a virtual-time Modbus slave
on COM1, the slave parametrized, more panels from the factory, and the
failure report with the screenshot and the last serial frames."""

import os
import subprocess
import sys
import textwrap

import pytest

import panelsim

CLOCK_AT_THE_FIRST_READ = [2026, 12, 20, 0, 8, 0, 0]


def test_the_panel_fixture_is_booted_with_the_model_slave_on_com1(panel, modbus_slave):
    assert panel.virtual_time < 0.01 and panel.service_calls.get("uart_BinSendCmd", 0) == 0
    panel.run(seconds=1.5)
    assert panel.read_u16_array("AI_value") == CLOCK_AT_THE_FIRST_READ
    assert modbus_slave.requests == 1 and modbus_slave.replies == 1


@pytest.mark.parametrize("modbus_slave, values", [
    ({"faults": "no-reply"}, [0] * 7),
    ({"values": (9, 8, 7, 6, 5, 4, 3)}, [9, 8, 7, 6, 5, 4, 3]),
], indirect=["modbus_slave"])
def test_the_slave_fixture_takes_modbus_slaves_arguments(panel, modbus_slave, values):
    panel.run(seconds=1.5)
    assert panel.read_u16_array("AI_value") == values


def test_the_factory_makes_more_panels_each_closed_after_the_test(panel_factory, monitor_image, touch_demo_image):
    a = panel_factory(monitor_image)
    b = panel_factory(touch_demo_image)
    assert (a.image, b.image) == (str(monitor_image), str(touch_demo_image))


def run_pytest(folder, source, *options):
    (folder / "test_case.py").write_text(textwrap.dedent(source))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)),
               PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "panelsim.pytest_plugin", "-p", "no:cacheprovider",
                           "-q", "--basetemp", str(folder / "base"), "test_case.py", *options],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=120)


def test_a_failure_report_attaches_the_screenshot_and_the_last_serial_frames(tmp_path, monitor_image):
    ran = run_pytest(tmp_path, """
        def test_fails(panel):
            panel.run(seconds=20.5)
            assert panel.read_u16_array("AI_value")[0] == 1999
    """, "--panel-image", str(monitor_image))
    assert ran.returncode == 1, ran.stdout + ran.stderr
    report = ran.stdout
    assert "panel 0" in report and "virtual time: 20.500" in report
    shot = next(line.split(": ", 1)[1] for line in report.splitlines() if line.startswith("screenshot: "))
    assert os.path.isfile(shot) and os.path.getsize(shot) > 0
    assert "last 12 serial frames:" in report
    frames = [line for line in report.splitlines() if " COM1 " in line]
    assert len(frames) == 12 and frames[-1].split()[2] == "received" and frames[-2].split()[2] == "sent"


def test_without_an_image_the_panel_fixture_skips_saying_how_to_give_one(tmp_path):
    env_image = os.environ.pop("PANEL_IMAGE", None)
    try:
        ran = run_pytest(tmp_path, """
            def test_needs_a_panel(panel):
                pass
        """, "-rs")
    finally:
        if env_image is not None:
            os.environ["PANEL_IMAGE"] = env_image
    assert ran.returncode == 0 and "no panel image: give --panel-image" in ran.stdout, ran.stdout + ran.stderr
