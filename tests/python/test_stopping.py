"""A long run stopped from outside: Ctrl-C, close() from another thread, the program's end."""

import os
import signal
import subprocess
import sys
import threading

import pytest

import panelsim

LONG = 8e6  # virtual seconds: hours of wall time, so only the stop ends the run


def once_running(panel, stop):
    """Starts a thread that calls stop() as soon as `panel` runs."""

    def watch():
        while True:
            try:
                panel.virtual_time
            except RuntimeError:  # the panel is running
                break
        stop()

    thread = threading.Thread(target=watch)
    thread.start()
    return thread


def ctrl_c(panel):
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def close(panel):
    panel.close()


def runs_on(panel):
    assert panel.run(ticks=1) == "time"


def released(panel):
    with pytest.raises(RuntimeError, match="press"):
        panel.move(10, 10)
    runs_on(panel)


def closed(panel):
    assert "(closed)" in repr(panel)
    with pytest.raises(ValueError, match="closed"):
        panel.run(ticks=1)


@pytest.mark.parametrize(
    "start, stop, error, then",
    [
        (lambda p: p.run(seconds=LONG), ctrl_c, KeyboardInterrupt, runs_on),
        (lambda p: p.run(until="ResetISR"), ctrl_c, KeyboardInterrupt, runs_on),
        (lambda p: p.tap(10, 10, ms=LONG * 1000), ctrl_c, KeyboardInterrupt, released),
        (lambda p: p.run(seconds=LONG), close, ValueError, closed),
        (lambda p: p.tap(10, 10, ms=LONG * 1000), close, ValueError, closed),
    ],
    ids=["ctrl-c in run", "ctrl-c in run until never", "ctrl-c in tap", "close in run", "close in tap"],
)
def test_stop_from_outside_ends_the_run_and_leaves_the_panel_as_said(monitor_image, start, stop, error, then):
    with panelsim.Panel(monitor_image) as panel:
        watcher = once_running(panel, lambda: stop(panel))
        try:
            with pytest.raises(error):
                start(panel)
        finally:
            watcher.join()
        then(panel)


# Objects that a module holds are collected while the interpreter finalizes.
AT_EXIT = """
import sys, time, types, panelsim

class Linger:  # keeps the interpreter finalizing for a few of a run's 50 ms looks at Ctrl-C
    def __del__(self, sleep=time.sleep):
        sleep(0.2)

class Closer:
    def __init__(self, panel):
        self.panel = panel
    def __del__(self):
        self.panel.close()

sys.modules["at_exit"] = types.ModuleType("at_exit")
"""

DAEMON_RUNS = """
import threading
sys.modules["at_exit"].linger = Linger()
panel = panelsim.Panel(IMAGE)
threading.Thread(target=lambda: panel.run(seconds=LONG), daemon=True).start()
while True:
    try:
        panel.virtual_time
    except RuntimeError:  # the thread runs the panel
        break
"""

MAIN_CLOSES = """
sys.modules["at_exit"].closer = Closer(panelsim.Panel(IMAGE))
"""


@pytest.mark.parametrize("script", [DAEMON_RUNS, MAIN_CLOSES], ids=["daemon thread runs", "main thread closes"])
def test_program_ends_with_its_own_status_while_it_finalizes_a_panel(monitor_image, tmp_path, script):
    code = f"IMAGE = {str(monitor_image)!r}\nLONG = {LONG}\n" + AT_EXIT + script + "sys.exit(3)\n"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))  # the package's folder

    ended = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)

    assert (ended.returncode, ended.stderr) == (3, "")
