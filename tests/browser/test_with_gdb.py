"""The live view and the GDB stub on one panel at once: a GDB halt shows on
the page, a pause from the page is a stop that GDB sees, and going on from
either side lets the panel run."""

import os
import pathlib
import re
import sys

import pytest

from conftest import CROSS_DIR, wait_for

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from gdb_cli import GDB, Gdb  # noqa: E402


def gdb_port(sim):
    found = []
    wait_for(lambda: found.extend(m.group(1) for line in sim.lines
                                  if (m := re.search(r"gdb: listening on 127\.0\.0\.1:(\d+)", line))) or found,
             "panel-sim printed no GDB port:\n" + sim.stderr())
    return int(found[0])


@pytest.mark.skipif(GDB is None, reason="needs gdb-multiarch")
def test_gdb_and_the_page_stop_and_resume_the_same_panel(panel_sim, browser):
    sim = panel_sim("panel_app.elf", "--gdb", "127.0.0.1:0")
    page = browser(sim.url)
    gdb = Gdb(os.path.join(CROSS_DIR, "panel_app.elf"), gdb_port(sim))
    try:
        gdb.wait_for("Remote debugging using")
        gdb.send("break Timer11OnExecute", "continue")
        page.wait(lambda: page.status()["state"] == "halted at Timer11OnExecute (breakpoint)",
                  "the page does not show GDB's halt")
        assert page.status()["paused"]
        halted = page.status()["virtualNs"]
        gdb.wait_for("Timer11OnExecute () at")

        # Resumed from the page while GDB stands at its prompt (GDB lifts its
        # breakpoints at a stop): the panel runs, and GDB's continue then
        # waits for the breakpoint that it puts back.
        page.click("pause")  # reads Resume
        page.wait(lambda: page.status()["state"] == "running" and page.status()["virtualNs"] > halted,
                  "the page's resume did not run the panel")
        gdb.forget()
        gdb.send("continue")
        gdb.wait_for("Timer11OnExecute () at")
        page.wait(lambda: page.status()["state"] == "halted at Timer11OnExecute (breakpoint)",
                  "the page does not show GDB's second halt")
        gdb.send("delete", "continue")
        page.wait(lambda: page.status()["state"] == "running", "GDB's continue does not show on the page")

        # A pause from the page is the stop that GDB's continue waits for.
        page.click("pause")
        gdb.wait_for("received signal SIGINT")
        page.wait(lambda: page.status()["state"] == "paused", "the page does not show its pause")
        gdb.send("info registers pc")
        gdb.wait_for("pc             0x")
        page.click("pause")  # Resume: the panel runs while GDB looks on
        page.wait(lambda: page.status()["state"] == "running", "the page's resume did not run the panel")
    finally:
        gdb.quit()
    wait_for(lambda: any("GDB detached; the panel runs on" in line for line in sim.lines),
             "GDB did not detach:\n" + sim.stderr())
