"""The image's memory written from Python."""

import pytest

import panelsim

BX_LR = bytes.fromhex("7047")  # Thumb: return at once


@pytest.mark.parametrize("before", [0, 1.5], ids=["before its first call", "after it ran"])
def test_code_written_runs_as_written(monitor_image, before):
    with panelsim.Panel(monitor_image) as panel:
        panel.run(seconds=before)
        reads = panel.service_calls["uart_BinSendCmd"]

        panel.write("Timer11OnExecute", BX_LR)  # the timer period that sends the read request
        panel.run(seconds=3)

        assert panel.service_calls["uart_BinSendCmd"] == reads
