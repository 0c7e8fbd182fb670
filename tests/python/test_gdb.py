"""A GDB attached to a scripted panel: both drive the same run control, so
neither waits for the other."""

import pathlib
import sys

import pytest

import panelsim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from gdb_cli import GDB, Gdb  # noqa: E402


@pytest.mark.skipif(GDB is None, reason="needs gdb-multiarch")
def test_a_run_that_gdb_halts_returns_halted_and_the_next_run_goes_on(monitor_image):
    with panelsim.Panel(monitor_image, gdb="127.0.0.1:0") as panel:
        assert panel.gdb_port > 0
        gdb = Gdb(monitor_image, panel.gdb_port)
        try:
            # GDB meets the panel standing still, between the script's runs.
            gdb.wait_for("0x00003000 in ?? ()")
            # The breakpoint goes in at once (not only when GDB itself resumes);
            # the monitor command's answer comes after the breakpoint's.
            gdb.send("set breakpoint always-inserted on", "break Timer11OnExecute", "monitor time")
            gdb.wait_for("virtual time ")
            # The script's run ends at GDB's breakpoint.
            assert panel.run(seconds=600) == "halted", gdb.output
            halted_at = panel.virtual_time
            assert halted_at == pytest.approx(0.99, abs=0.01)
            assert panel.read_u16_array("AI_value") == [0] * 7, "the halted panel is read as ever"
            gdb.forget()
            gdb.send("delete", "monitor time")
            gdb.wait_for("virtual time ")
            assert panel.run(seconds=1) == "time"
            assert panel.virtual_time == pytest.approx(halted_at + 1, abs=1e-6)
        finally:
            gdb.quit()
        assert "GDB detached; the panel runs on" in "\n".join(panel.messages)
