"""Serial peers in virtual time: the built-in Modbus slave model with each of
its faults, planned or drawn, and a callable peer, on the monitor image's
COM1 (19200 baud, a read of seven input registers each second from 0.99 s).
Times are exact: the line's 10 bits a byte plus the timeout that ran out."""

import struct

import pytest

import panelsim
from modbus_crc import crc  # tests/support, on the path by conftest

VALUES = (2026, 12, 20, 0, 8, 5, 3)
RESPONSE_MS, BYTE_MS, SLOW_MS = 100, 50, 200


def line_ns(count):
    return count * 10 * 1_000_000_000 // 19200


def ns(seconds):
    return round(seconds * 1e9)


def first_exchange(panel):
    sent, received = panel.serial_trace[:2]
    assert (sent.direction, received.direction) == ("sent", "received")
    return sent, received


GOOD = bytes.fromhex("01040e") + b"".join(struct.pack(">H", v) for v in VALUES)


# kind: (bytes the port takes, its note, virtual ns from the request's first
# byte to the exchange's end, whether the image takes the values)
CASES = {
    None: (19, "", line_ns(8) + line_ns(19), True),
    "no-reply": (0, "response timeout, 0 of 19 bytes", line_ns(8) + RESPONSE_MS * 10**6, False),
    "bad-crc": (19, "", line_ns(8) + line_ns(19), False),
    "wrong-slave": (19, "", line_ns(8) + line_ns(19), False),
    "exception": (5, "byte timeout, 5 of 19 bytes", line_ns(8) + line_ns(5) + BYTE_MS * 10**6, False),
    "slow": (0, "response timeout, 0 of 19 bytes", line_ns(8) + RESPONSE_MS * 10**6, False),
    "short": (17, "byte timeout, 17 of 19 bytes", line_ns(8) + line_ns(17) + BYTE_MS * 10**6, False),
    "long": (19, "", line_ns(8) + line_ns(19), False),
}


@pytest.mark.parametrize("kind", list(CASES), ids=lambda k: k or "good")
def test_each_fault_of_the_model_reaches_the_port_with_exact_timing(monitor_image, kind):
    taken, note, cost, accepted = CASES[kind]
    slave = panelsim.ModbusSlave(values=VALUES, faults=kind, slow_ms=SLOW_MS)
    with panelsim.Panel(monitor_image, com1=slave, response_timeout=RESPONSE_MS, byte_timeout=BYTE_MS) as panel:
        panel.run(seconds=1.2)
        sent, received = first_exchange(panel)
        assert sent.data == bytes.fromhex("010400000007b1c8")
        assert (len(received.data), received.note) == (taken, note)
        assert ns(received.time) - ns(sent.time) == cost
        assert (panel.read_u16_array("AI_value") == list(VALUES)) == accepted
        assert slave.last_fault == kind
        assert slave.faults[kind] == 1 if kind else sum(slave.faults.values()) == 0
        if kind == "wrong-slave":
            assert received.data[0] == 2
        if kind == "exception":
            assert received.data[:3] == bytes.fromhex("018404")
        if kind in ("short", "long"):
            assert received.data[2] == 2 * (7 + (1 if kind == "long" else -1))
        if kind in (None, "long"):
            assert received.data[3:17] == GOOD[3:17]


def test_a_fault_planned_for_one_request_hits_only_that_one(monitor_image):
    slave = panelsim.ModbusSlave(values=VALUES, faults={2: "no-reply"})
    with panelsim.Panel(monitor_image, com1=slave) as panel:
        panel.run(seconds=3.5)
        notes = [f.note for f in panel.serial_trace if f.direction == "received"]
    assert notes == ["", "response timeout, 0 of 19 bytes", ""]
    assert (slave.requests, slave.replies, slave.faults["no-reply"]) == (3, 2, 1)


def test_faults_at_a_rate_are_the_same_for_the_same_seed_and_differ_for_another(monitor_image):
    def trace(seed):
        slave = panelsim.ModbusSlave(fault_rate=0.5, seed=seed)
        with panelsim.Panel(monitor_image, com1=slave, response_timeout=20, byte_timeout=20) as panel:
            panel.run(seconds=40)
            return [(f.time, f.data, f.note) for f in panel.serial_trace], slave.faults

    first, faults = trace(3)
    assert trace(3) == (first, faults)
    assert trace(4)[0] != first
    assert 5 < sum(faults.values()) < 35 and sum(1 for n in faults.values() if n) >= 4


def test_a_slow_reply_within_the_response_timeout_is_taken_that_much_later(monitor_image):
    slave = panelsim.ModbusSlave(values=VALUES, faults="slow", slow_ms=30)
    with panelsim.Panel(monitor_image, com1=slave, response_timeout=100) as panel:
        panel.run(seconds=1.2)
        sent, received = first_exchange(panel)
        assert received.note == ""
        assert ns(received.time) - ns(sent.time) == line_ns(8) + 30 * 10**6 + line_ns(19)
        assert panel.read_u16_array("AI_value") == list(VALUES)




def test_a_callable_peer_gets_each_request_and_answers_after_the_delay_it_gives(monitor_image):
    requests = []

    def answer(request):
        requests.append(request)
        return GOOD + crc(GOOD), 0.002

    with panelsim.Panel(monitor_image, com1=answer) as panel:
        panel.run(seconds=2.5)
        sent, received = first_exchange(panel)
        assert requests == [bytes.fromhex("010400000007b1c8")] * 2
        assert received.data == GOOD + crc(GOOD)
        assert ns(received.time) - ns(sent.time) == line_ns(8) + 2_000_000 + line_ns(19)
        assert panel.read_u16_array("AI_value") == list(VALUES)
    with panelsim.Panel(monitor_image, com1=lambda request: None, response_timeout=10) as silent:
        silent.run(seconds=1.2)
        assert first_exchange(silent)[1].note == "response timeout, 0 of 19 bytes"


def test_what_a_callable_peer_raises_stops_the_run_where_the_exchange_ends_and_is_raised_by_it(monitor_image):
    def broken(request):
        raise KeyError("no answer here")

    with panelsim.Panel(monitor_image, com1=broken) as panel:
        with pytest.raises(KeyError, match="no answer here"):
            panel.run(seconds=10)
        # The request at 0.99 s, its response timeout of 0.5 s, the slice's end.
        assert 1.49 < panel.virtual_time < 1.5 + 0.005 + 1e-9
    with panelsim.Panel(monitor_image, com1=lambda request: 42) as bad:
        with pytest.raises(TypeError, match="the reply must be bytes-like"):
            bad.run(seconds=1.2)


@pytest.mark.parametrize("arguments, error, message", [
    ({"faults": "sluggish"}, ValueError, "unknown fault 'sluggish'"),
    ({"faults": {0: "slow"}}, ValueError, "faults request must lie in 1.."),
    ({"fault_rate": 1.5}, ValueError, "fault_rate must be a finite number in 0..1"),
    ({"values": (1, 2, 3)}, ValueError, "each set has seven register values"),
    ({"values": [VALUES, (1, 2)]}, ValueError, "each set has seven register values"),
    ({"slave": 248}, ValueError, "slave must lie in 1..247"),
])
def test_a_bad_modbus_slave_argument_is_refused_naming_it(arguments, error, message):
    with pytest.raises(error, match=message):
        panelsim.ModbusSlave(**arguments)


@pytest.mark.parametrize("arguments, message", [
    ({"response_timeout": 0}, "response_timeout must lie in 1..600000"),
    ({"byte_timeout": 600001}, "byte_timeout must lie in 1..600000"),
])
def test_timeouts_are_refused_outside_panel_sims_range(monitor_image, arguments, message):
    with pytest.raises(ValueError, match=message):
        panelsim.Panel(monitor_image, **arguments)
