"""Panel.coverage(): the lcov tracefile of a scripted run."""

import re

import pytest

import panelsim


def records(path):
    """{source path: {"DA": {line: count}, "BRDA": [...], "FNDA": {name: count}}}"""
    files, current = {}, None
    for line in path.read_text().splitlines():
        key, _, value = line.partition(":")
        if key == "SF":
            current = files.setdefault(value, {"DA": {}, "BRDA": [], "FNDA": {}})
        elif key == "DA":
            number, count = value.split(",")
            current["DA"][int(number)] = int(count)
        elif key == "BRDA":
            current["BRDA"].append(value.split(","))
        elif key == "FNDA":
            count, name = value.split(",", 1)
            current["FNDA"][name] = int(count)
    return files


def widget_file(files):
    return next(records for path, records in files.items() if path.endswith("widgets/widget.cpp"))


def test_a_longer_run_counts_more_of_the_same_lines(monitor_image, tmp_path):
    with panelsim.Panel(monitor_image) as panel:
        panel.run(seconds=1)
        panel.coverage(tmp_path / "one.info")
        panel.run(seconds=1)
        panel.coverage(tmp_path / "two.info")
    one, two = records(tmp_path / "one.info"), records(tmp_path / "two.info")
    assert set(one) == set(two), "every line of the image, run or not"
    drains = [widget_file(f)["FNDA"]["RAM_WidgetMessageQueueProcess"] for f in (one, two)]
    assert drains[1] - drains[0] == 100, "a drain of the queue after each tick of the second second"
    assert widget_file(one)["FNDA"]["RAM_WidgetRemove"] == 0
    assert all(two_count >= widget_file(one)["DA"][n] for n, two_count in widget_file(two)["DA"].items())
    assert re.match(r"TN:panel_app\n", (tmp_path / "one.info").read_text())
    taken = [b for b in widget_file(two)["BRDA"] if b[3] not in ("-", "0")]
    assert taken, "some branches of the message loop go each way"


def test_a_tracefile_that_cannot_be_written_is_an_os_error(monitor_image, tmp_path):
    with panelsim.Panel(monitor_image) as panel:
        with pytest.raises(OSError, match="coverage\\(\\): .*missing"):
            panel.coverage(tmp_path / "missing" / "run.info")
        with pytest.raises(TypeError):
            panel.coverage(3)
