"""Ending a test's child process: asked to end (SIGTERM unless said
otherwise), and killed when it has not within half a minute."""

import subprocess

PATIENCE_SECONDS = 30


def end(process, ask=None):
    """Ends `process` and returns its exit status; `ask` asks it to end its own way."""
    if process.poll() is None:
        (ask or process.terminate)()
        try:
            process.wait(PATIENCE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode
