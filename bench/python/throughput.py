#!/usr/bin/env python3
"""panelsim's throughput in panel seconds a wall second: the monitor image
against the built-in Modbus slave model in one process, then one panel a
process on every core at once; and a drag (a move each tick) against a held
press on the touch demo, with the cost of one move.

    PYTHONPATH=build/host-release/python /usr/bin/python3 bench/python/throughput.py [SECONDS]

SECONDS is the panel time each panel runs (default 300). Prints figures;
checks nothing.
"""

import os
import subprocess
import sys
import time

import panelsim

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MONITOR = os.path.join(ROOT, "build", "cross", "panel_app.elf")
TOUCH_DEMO = os.path.join(ROOT, "build", "cross", "touch_demo.elf")

ONE = """
import sys, time, panelsim
panel = panelsim.Panel(sys.argv[1], com1=panelsim.ModbusSlave(fault_rate=0.1, seed=int(sys.argv[3])))
start = time.perf_counter()
panel.run(seconds=float(sys.argv[2]))
print(time.perf_counter() - start)
"""


def monitor_alone(seconds):
    panel = panelsim.Panel(MONITOR, com1=panelsim.ModbusSlave(fault_rate=0.1, seed=1))
    start = time.perf_counter()
    panel.run(seconds=seconds)
    return seconds / (time.perf_counter() - start)


def monitor_on_every_core(seconds, count):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))
    start = time.perf_counter()
    children = [subprocess.Popen([sys.executable, "-c", ONE, MONITOR, str(seconds), str(n)], env=env,
                                 stdout=subprocess.PIPE, text=True) for n in range(count)]
    for child in children:
        child.communicate()
        if child.returncode != 0:
            raise SystemExit("throughput.py: a panel process failed")
    return count * seconds / (time.perf_counter() - start)


def touch(seconds, drag):
    panel = panelsim.Panel(TOUCH_DEMO)
    panel.press(100, 100)
    ticks = round(seconds * 100)
    start = time.perf_counter()
    if drag:
        for n in range(ticks):
            panel.move(100 + n % 100, 100)
            panel.run(ticks=1)
    else:
        panel.run(ticks=ticks)
    rate = seconds / (time.perf_counter() - start)
    calls = 2000
    start = time.perf_counter()
    for n in range(calls):
        panel.move(100 + n % 100, 100)
    return rate, (time.perf_counter() - start) / calls * 1e6


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 300
    cores = os.cpu_count() or 1
    print(f"monitor, Modbus slave model at 10 % faults, {seconds:g} s of panel time a panel:")
    print(f"  one process:          {monitor_alone(seconds):8.0f} panel seconds a second")
    print(f"  {cores:2d} processes at once: {monitor_on_every_core(seconds, cores):8.0f} panel seconds a second "
          "(all of them)")
    held, _ = touch(10, drag=False)
    dragged, move_us = touch(10, drag=True)
    print("touch demo, 10 s of panel time:")
    print(f"  held press:           {held:8.0f} panel seconds a second")
    print(f"  drag, a move a tick:  {dragged:8.0f} panel seconds a second; one move() {move_us:.1f} us")


if __name__ == "__main__":
    main()
