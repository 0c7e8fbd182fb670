"""Record and replay: Panel(record=PATH) keeps every input from outside, and
panelsim.replay() runs the session again from the record alone, to the
instruction: the same serial frames, screens and counts."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import zlib

import pytest

import panelsim
from modbus_crc import crc  # tests/support, on the path by conftest

RED_PEN = (285, 62)  # the touch demo's red pen button
SKETCH = (100, 150)  # inside its sketch area

# Record files: "PANELREC", u32 version, u32 header length H, H bytes, u32
# CRC-32; then entries: u8 kind, u64 time, u64 instructions, u32 length L,
# L bytes, u32 CRC-32 of all before it in the entry.
HEADER = 8 + 4 + 4
ENTRY_HEAD = 1 + 8 + 8 + 4
CHECKPOINT = 8


def entries(data):
    """(offset, kind, time in ns, payload length) of each entry."""
    (length,) = struct.unpack_from("<I", data, 12)
    at, found = HEADER + length + 4, []
    while at < len(data):
        kind, time, _, size = struct.unpack_from("<BQQI", data, at)
        found.append((at, kind, time, size))
        at += ENTRY_HEAD + size + 4
    return found


def observed(panel):
    return (panel.virtual_time, panel.instructions, panel.screen().pixels, panel.serial_trace, len(panel.beeps))


def record_monitor(image, path, seconds=6):
    slave = panelsim.ModbusSlave(fault_rate=0.4, seed=3)
    with panelsim.Panel(image, com1=slave, response_timeout=100, record=path) as panel:
        panel.run(seconds=seconds)
        seen = observed(panel)
    return slave, seen


def flaky_peer():
    """A callable peer: a good reply late, none, and one cut short, in turn."""
    good = bytes.fromhex("01040e") + bytes(range(14))
    good += crc(good)
    answers = iter([(good, 0.03), None, good[:9]] * 10)
    return lambda request: next(answers)




@pytest.mark.parametrize("peer", [
    lambda: panelsim.ModbusSlave(fault_rate=0.4, seed=3),
    flaky_peer,
], ids=["the slave model faulting at a rate", "a callable peer"])
def test_a_monitor_recorded_against_a_faulting_peer_replays_without_it(monitor_image, tmp_path, peer):
    path = tmp_path / "monitor.rec"
    with panelsim.Panel(monitor_image, com1=peer(), response_timeout=100, record=path) as panel:
        panel.run(seconds=6)
        recorded = observed(panel)
        assert any(panel.read_u16_array("AI_value")), "good replies reached the image"
    notes = {frame.note for frame in recorded[3]}
    assert len(notes) > 1, "the record holds good and failed exchanges"

    with panelsim.replay(path, monitor_image, response_timeout=100) as replay:
        assert replay.record == str(path) and replay.record_end == pytest.approx(recorded[0])
        assert replay.replaying
        assert replay.run() == "end"
        assert observed(replay) == recorded
        assert replay.divergence is None
        assert replay.run() == "end", "at its end a replay has nothing more to run"


# The touch demo under the script's inputs, between runs of these seconds:
# a tap, a drag, a write and a set_var, a snapshot and a restore of it (the
# replay goes back in time with the record), an input before the first run.
TOUCH_SESSION = [
    ("press", SKETCH), ("run", 0.05), ("release",), ("run", 0.3),
    ("tap", RED_PEN), ("run", 0.2),
    ("press", SKETCH), ("run", 0.05), ("move", (150, 170)), ("run", 0.07), ("move", (200, 180)), ("run", 0.1),
    ("release",), ("run", 0.5),
    ("snapshot",), ("tap", (30, 200)), ("run", 1.2), ("restore",), ("run", 0.3),
    ("set_var", ("press_count", 42)), ("run", 0.4), ("write", ("last_press", struct.pack("<2i", 7, 9))), ("run", 1.0),
]


def test_touches_writes_and_restores_from_python_replay_to_the_same_screens(touch_demo_image, tmp_path):
    path = tmp_path / "touch.rec"
    recorded, snapshot = [], None
    # Looked at before each run: a replay's run that reaches the point of
    # an input ends once the input is made.
    looks = lambda panel: (observed(panel), panel.var("press_count"), panel.read("last_press"))  # noqa: E731
    with panelsim.Panel(touch_demo_image, record=path) as panel:
        for step, *args in TOUCH_SESSION:
            if step == "snapshot":
                snapshot = panel.snapshot()
            elif step == "restore":
                panel.restore(snapshot)
            elif step == "run":
                recorded.append(looks(panel))
                panel.run(seconds=args[0])
            else:
                getattr(panel, step)(*(args[0] if args else ()))
        recorded.append(looks(panel))
        assert panel.beeps, "the taps reached the image"

    with panelsim.replay(path, touch_demo_image) as replay:
        replayed = []
        for step, *args in TOUCH_SESSION:
            if step == "tap":
                replay.run(seconds=0.12)  # a tap's hold and its release's settling
            elif step == "run":
                replayed.append(looks(replay))
                replay.run(seconds=args[0])
        replayed.append(looks(replay))
        assert replayed == recorded
        assert replay.divergence is None and not replay.replaying


def write_cut(data, path):
    """Changes one byte inside the second to last entry's payload."""
    at, _, _, size = entries(data)[-2]
    changed = bytearray(data)
    changed[at + ENTRY_HEAD + size // 2] ^= 0x40
    path.write_bytes(changed)
    return entries(data)[-3][2]


def write_truncated(data, path):
    at, _, _, size = entries(data)[-1]
    path.write_bytes(data[: at + ENTRY_HEAD + size // 2])
    return entries(data)[-2][2]


@pytest.mark.parametrize("damage, warning", [
    (write_cut, "is damaged after entry"),
    (write_truncated, "ends in a part of an entry"),
], ids=["a byte changed inside an entry", "cut short"])
def test_a_damaged_record_is_replayed_up_to_its_last_whole_entry_with_a_warning(monitor_image, tmp_path, damage,
                                                                                warning):
    path = tmp_path / "monitor.rec"
    _, recorded = record_monitor(monitor_image, path)
    damaged = tmp_path / "damaged.rec"
    last_whole = damage(path.read_bytes(), damaged)

    with pytest.warns(UserWarning, match=f"replay\\(\\): {damaged}: the record {warning} .*replayed up to there"):
        replay = panelsim.replay(damaged, monitor_image, response_timeout=100)
    with replay:
        assert replay.record_end == pytest.approx(last_whole / 1e9) and replay.record_end <= recorded[0]
        assert replay.run() == "end"
        assert replay.divergence is None
        frames = replay.serial_trace
        assert 0 < len(frames) <= len(recorded[3]) and frames == recorded[3][: len(frames)]


def damage_header(data):
    changed = bytearray(data)
    changed[HEADER + 3] ^= 0x01  # inside the image's hash
    return bytes(changed)


@pytest.mark.parametrize("content, why", [
    (damage_header, "damaged: its header does not match its checksum"),
    (lambda data: data[:HEADER + 10], "damaged or cut short"),
    (lambda data: b"not a record at all", "not a panel record"),
], ids=["header damaged", "header cut short", "no record"])
def test_a_record_whose_header_is_damaged_is_refused_naming_the_file(monitor_image, tmp_path, content, why):
    path = tmp_path / "monitor.rec"
    record_monitor(monitor_image, path, seconds=2)
    bad = tmp_path / "bad.rec"
    bad.write_bytes(content(path.read_bytes()))
    with pytest.raises(ValueError, match=f"replay\\(\\): {bad}: {why}"):
        panelsim.replay(bad, monitor_image)


def test_a_record_of_another_image_or_no_file_is_refused(monitor_image, touch_demo_image, tmp_path):
    path = tmp_path / "monitor.rec"
    record_monitor(monitor_image, path, seconds=2)
    with pytest.raises(ValueError, match=f"replay\\(\\): {path}: .*another image than {touch_demo_image}"
                                         f".*made by panelsim Panel\\({monitor_image}, com1=ModbusSlave"):
        panelsim.replay(path, touch_demo_image)
    with pytest.raises(FileNotFoundError, match="replay\\(\\): path .*missing.rec: no such file"):
        panelsim.replay(tmp_path / "missing.rec", monitor_image)
    with pytest.raises(ValueError, match="Panel\\(\\): record .* is a directory"):
        panelsim.Panel(monitor_image, record=tmp_path)
    with pytest.raises(OSError, match="Panel\\(\\): record .*no-folder/x.rec: cannot write the record"):
        panelsim.Panel(monitor_image, record=tmp_path / "no-folder" / "x.rec")


def test_a_replay_whose_checkpoint_differs_diverges_there_and_runs_no_more(monitor_image, tmp_path):
    path = tmp_path / "monitor.rec"
    _, recorded = record_monitor(monitor_image, path)
    data = bytearray(path.read_bytes())
    at, kind, time, size = [e for e in entries(data) if e[1] == CHECKPOINT][2]
    data[at + ENTRY_HEAD] ^= 0x01  # the hash, with the entry's CRC made good again
    struct.pack_into("<I", data, at + ENTRY_HEAD + size, zlib.crc32(data[at : at + ENTRY_HEAD + size]))
    flipped = tmp_path / "flipped.rec"
    flipped.write_bytes(data)

    with panelsim.replay(flipped, monitor_image, response_timeout=100) as replay:
        with pytest.raises(panelsim.DivergenceError, match="left its record: the checkpoint at") as diverged:
            replay.run()
        assert diverged.value.record == str(flipped)
        assert diverged.value.reason == replay.divergence
        assert f"{time / 1e9:.6f} s" in replay.divergence
        assert time / 1e9 <= replay.virtual_time < time / 1e9 + 0.01, "it ends at the slice of the checkpoint"
        assert not replay.replaying
        with pytest.raises(panelsim.DivergenceError):
            replay.run(seconds=1)
        assert replay.screen().pixels, "a diverged replay is still read"


def test_an_input_from_the_script_takes_a_replay_off_its_record_and_it_runs_on_live(monitor_image, tmp_path):
    path = tmp_path / "monitor.rec"
    record_monitor(monitor_image, path)
    with panelsim.replay(path, monitor_image, response_timeout=100) as replay:
        replay.run(seconds=2.5)
        with pytest.warns(UserWarning, match="set_var\\(\\): an input from the script: the replay of .* leaves its "
                                             "record here and runs on live"):
            replay.set_var("AI_value", [1, 2, 3, 4, 5, 6, 7])
        assert not replay.replaying and replay.divergence is None
        assert replay.run() == "end"
        assert replay.read_u16_array("AI_value") == [1, 2, 3, 4, 5, 6, 7], "no peer answers live, the change stays"


def test_a_reset_ends_the_record_and_starts_a_replay_again(monitor_image, tmp_path):
    path = tmp_path / "monitor.rec"
    with panelsim.Panel(monitor_image, com1=panelsim.ModbusSlave(), record=path) as panel:
        panel.run(seconds=2)
        at_reset = observed(panel)
        panel.reset()
        assert panel.record is None
        panel.run(seconds=3)
    with panelsim.replay(path, monitor_image) as replay:
        assert replay.record_end == pytest.approx(at_reset[0])
        replay.run()
        assert observed(replay) == at_reset
        replay.reset()
        assert replay.replaying and replay.virtual_time < 0.01
        assert replay.run() == "end" and observed(replay) == at_reset


def test_a_recording_panel_restores_only_at_rest(monitor_image, tmp_path):
    with panelsim.Panel(monitor_image, record=tmp_path / "monitor.rec") as panel:
        booted = panel.snapshot()
        assert panel.run(seconds=5, until="Timer11OnExecute") == "until"
        with pytest.raises(RuntimeError, match="restore\\(\\): a recorded restore is made at rest.*run on a few"):
            panel.restore(booted)
        panel.run(seconds=0.005)
        panel.restore(booted)


def test_the_readme_example_of_record_and_replay_prints_what_its_comment_shows(tmp_path):
    root = pathlib.Path(__file__).resolve().parents[2]
    section = (root / "README.md").read_text().split("## Scripting the panel from Python", 1)[1]
    code = next(block for block in re.findall(r"```python\n(.*?)```", section, re.S) if "record=" in block)
    shown = re.search(r"print\(.*\)\s+# (\S+ \S+):", code).group(1).replace("'", "")
    (tmp_path / "build").mkdir()
    (tmp_path / "build/cross").symlink_to(root / "build/cross")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))

    run = subprocess.run([sys.executable, "-c", "import panelsim\n" + code], cwd=tmp_path, env=env,
                         capture_output=True, text=True)

    assert run.returncode == 0, run.stderr
    assert run.stdout == shown + "\n"
