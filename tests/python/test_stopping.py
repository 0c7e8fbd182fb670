"""A long run stopped from outside: Ctrl-C, or close() from another thread."""

import signal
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
