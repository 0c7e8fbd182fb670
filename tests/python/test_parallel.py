"""Panels are independent: two in one process, run in turns, and eight in
eight processes at once, each keep their own state, and each is the same
run as the same panel made alone."""

import json
import os
import subprocess
import sys

import panelsim

RUN = """
import json, sys
import panelsim
n = int(sys.argv[1])
slave = panelsim.ModbusSlave(values=(n, n + 1, n + 2, 0, 0, 0, 0), fault_rate=0.3, seed=n)
with panelsim.Panel(sys.argv[2], com1=slave, response_timeout=20, byte_timeout=20) as panel:
    panel.run(seconds=float(sys.argv[3]))
    print(json.dumps({"values": panel.read_u16_array("AI_value"), "instructions": panel.instructions,
                      "frames": [[f.time, f.data.hex(), f.note] for f in panel.serial_trace],
                      "faults": slave.faults}))
"""


def alone(n, image, seconds):
    return json.loads(subprocess.run([sys.executable, "-c", RUN, str(n), str(image), str(seconds)], env=child_env(),
                                     capture_output=True, text=True, check=True, timeout=120).stdout)


def child_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))


def test_two_panels_in_one_process_keep_their_own_state(panel_factory, monitor_image):
    a = panel_factory(monitor_image, com1=panelsim.ModbusSlave(values=(1, 1, 1, 1, 1, 1, 1)))
    b = panel_factory(monitor_image, com1=panelsim.ModbusSlave(values=(2, 2, 2, 2, 2, 2, 2)), response_timeout=20)
    a.run(seconds=1.5)
    b.run(seconds=0.5)
    a_state = a.snapshot()
    b.run(seconds=1.0)
    b.write("AI_value", bytes(14))
    a.run(seconds=1.0)
    assert a.read_u16_array("AI_value") == [1] * 7 and b.read_u16_array("AI_value") == [0] * 7
    # Each run ends at rest a little after its time, by as much as the same
    # run of a panel made alone.
    solo = panel_factory(monitor_image, com1=panelsim.ModbusSlave(values=(1, 1, 1, 1, 1, 1, 1)))
    solo.run(seconds=1.5)
    solo.run(seconds=1.0)
    assert a.virtual_time == solo.virtual_time and round(a.virtual_time - b.virtual_time, 9) == 1.0
    a_time = a.virtual_time
    b.restore(a_state)  # the same image: b takes a's state and a keeps its own
    assert b.read_u16_array("AI_value") == [1] * 7 and a.virtual_time == a_time


def test_eight_panels_in_eight_processes_each_run_as_they_would_alone(monitor_image):
    seconds = 30
    children = [subprocess.Popen([sys.executable, "-c", RUN, str(n), str(monitor_image), str(seconds)],
                                 env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for n in range(8)]
    results = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        results.append(json.loads(out))
    for n, result in enumerate(results):
        assert result["values"] == [n, n + 1, n + 2, 0, 0, 0, 0]
        assert len(result["frames"]) == 2 * seconds
    assert len({json.dumps(r["faults"], sort_keys=True) + json.dumps(r["frames"]) for r in results}) == 8
    assert results[5] == alone(5, monitor_image, seconds)
