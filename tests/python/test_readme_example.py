"""The README's example runs as shown there."""

import os
import pathlib
import re
import subprocess
import sys

import panelsim

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_example_prints_what_the_readme_shows(tmp_path):
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Scripting the panel from Python", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shown = re.search(r"\nprints\n\n((?:    .*\n)+)", section).group(1)
    # The example's paths, from a folder of the test's own that it may write into.
    (tmp_path / "build").mkdir()
    (tmp_path / "build/cross").symlink_to(ROOT / "build/cross")
    (tmp_path / "tests").symlink_to(ROOT / "tests")

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))  # the package's folder

    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)

    assert run.returncode == 0, run.stderr
    assert run.stdout == "".join(line[4:] + "\n" for line in shown.splitlines())


def test_readme_peer_example_prints_what_its_comment_shows():
    section = (ROOT / "README.md").read_text().split("## Scripting the panel from Python", 1)[1]
    code = re.findall(r"```python\n(.*?)```", section, re.S)[1]
    shown = re.search(r"print\(.*\)\s+# (.*)\n", code).group(1)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(panelsim.__file__)))

    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True)

    assert run.returncode == 0, run.stderr
    assert run.stdout == shown + "\n"
