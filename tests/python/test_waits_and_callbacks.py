"""Waiting and reacting in virtual time: run(until=callable) and wait_for()
asked at every tick, callbacks on a breakpoint or a watched address that
stop the run or let it go on, reset() and gdb() on a scripted panel, and the
cheap argument checks of touches, reads and run(until=)."""

import socket

import pytest

import panelsim


def test_run_until_a_callable_stops_at_the_first_tick_where_it_holds(panel):
    start = panel.virtual_time
    asked = []

    def late_enough():
        asked.append(panel.virtual_time)
        return panel.virtual_time >= start + 0.055

    assert 0 < start < 0.01  # booted
    assert panel.run(seconds=1, until=late_enough) == "until"
    # Before the run, then at each tick's start: 10 ms, 20 ms, ... of virtual time.
    assert [round(t, 9) for t in asked] == [round(start, 9)] + [round(0.01 * n, 9) for n in range(1, 7)]
    assert round(panel.virtual_time, 9) == 0.06
    assert panel.run(seconds=0.03, until=lambda: False) == "time"
    assert round(panel.virtual_time, 9) == 0.09


def test_wait_for_returns_when_the_predicate_holds_and_times_out_in_virtual_time(panel):
    assert panel.wait_for(lambda: panel.service_calls.get("uart_BinSendCmd", 0) >= 2, timeout=5) is True
    assert round(panel.virtual_time, 2) == 2.0  # the second read goes out at 1.99 s
    before = panel.virtual_time
    with pytest.raises(TimeoutError, match="did not hold within 0.25 s of virtual time"):
        panel.wait_for(lambda: False, timeout=0.25)
    assert round(panel.virtual_time - before, 9) == 0.25
    with pytest.raises(TypeError, match="predicate must be callable"):
        panel.wait_for(3, timeout=1)


def test_a_breakpoint_callback_sees_each_call_and_stops_the_run_when_it_says_so(panel):
    calls = []

    def count(p):
        calls.append(p.virtual_time)
        return len(calls) == 3

    panel.on_break("Timer11OnExecute", count)
    assert panel.run(seconds=10) == "break"
    assert len(calls) == 3
    assert [round(b - a, 2) for a, b in zip(calls, calls[1:])] == [1.0, 1.0]
    panel.on_break("Timer11OnExecute", None)
    assert panel.run(seconds=2) == "time" and len(calls) == 3


def test_a_watch_callback_gets_each_write_and_may_stop_the_run(panel):
    ticks = panel.symbol("g_TimerTicksCount")
    writes = []

    def seen(p, address, is_write):
        writes.append((address, is_write, int.from_bytes(p.read("g_TimerTicksCount"), "little")))
        return len(writes) == 4

    panel.on_watch("g_TimerTicksCount", seen)
    assert panel.run(seconds=10) == "watch"
    assert [(a, w) for a, w, _ in writes] == [(ticks.address, True)] * 4
    assert [v for _, _, v in writes] == [v for v in range(writes[0][2], writes[0][2] + 4)]
    panel.clear_watches()
    assert panel.run(seconds=1.5) == "time" and len(writes) == 4


def test_reset_boots_again_with_the_options_and_callbacks_kept(panel_factory, monitor_image):
    slave = panelsim.ModbusSlave(values=(1, 2, 3, 4, 5, 6, 7))
    panel = panel_factory(monitor_image, com1=slave, response_timeout=20)
    hits = []
    panel.on_break("Timer11OnExecute", lambda p: hits.append(p.virtual_time))
    panel.run(seconds=2.5)
    panel.write("AI_value", bytes(14))
    panel.reset()
    assert panel.virtual_time < 0.01 and panel.read_u16_array("AI_value") == [0] * 7
    panel.run(seconds=1.5)
    assert panel.read_u16_array("AI_value") == [1, 2, 3, 4, 5, 6, 7]
    assert slave.requests == 3 and len(hits) == 3


def test_gdb_opens_the_stub_on_a_scripted_panel_once(panel):
    port = panel.gdb()
    assert panel.gdb_port == port
    with socket.create_connection(("127.0.0.1", port), timeout=5) as gdb:
        gdb.sendall(b"$?#3f")
        assert gdb.recv(1) == b"+"
    with pytest.raises(RuntimeError, match="already has a GDB stub"):
        panel.gdb()


@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.press(320, 0), ValueError, r"press\(\): x must lie in 0..319, not 320"),
    (lambda p: p.tap(0, 240), ValueError, r"tap\(\): y must lie in 0..239, not 240"),
    (lambda p: p.move(-1, 5), ValueError, r"move\(\): x must lie in 0..319, not -1"),
    (lambda p: p.read("AI_value", 15), ValueError, r"read\(\): 15 bytes run past the end of AI_value \(14 bytes\)"),
    (lambda p: p.read_u16_array("AI_value", 8), ValueError, r"16 bytes run past the end of AI_value"),
    (lambda p: p.run(seconds=1, until=0x1000), ValueError, r"run\(\): until: 0x00001000 lies outside the image's code"),
    (lambda p: p.run(until=0x60800000), ValueError, r"lies outside the image's code"),
    (lambda p: p.on_break(0x20000000, print), ValueError, r"on_break\(\): where: 0x20000000 lies outside"),
    (lambda p: p.on_watch("AI_value", print, access="exec"), ValueError, r"access is 'write', 'read' or 'access'"),
])
def test_cheap_calls_refuse_what_lies_outside_the_display_a_symbol_or_the_code(panel, call, error, message):
    before = panel.virtual_time
    with pytest.raises(error, match=message):
        call(panel)
    assert panel.virtual_time == before
