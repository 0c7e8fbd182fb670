"""modbus-slave on a pseudo-terminal of its own, for the pytest fixtures of
tests/python and tests/browser:

    with modbus_slave.running(program) as start:
        device = start("--values", "1,2,3,4,5,6,7")   # the terminal's path
        ...                                            # every slave stopped at the end

modbus-slave prints the path of the terminal it serves as its first line;
its standard error goes to a file, so that a verbose slave never blocks on
a full pipe, and is shown when it prints no line.
"""

import contextlib
import select
import subprocess
import tempfile

import child

FIRST_LINE_SECONDS = 30


class Slave:
    """One modbus-slave: `path` is the terminal it serves."""

    def __init__(self, program, args):
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([str(program), *args], stdout=subprocess.PIPE, stderr=self._stderr,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], FIRST_LINE_SECONDS)
        self.path = self.process.stdout.readline().strip() if ready else ""
        if not self.path:
            self.stop()
            raise AssertionError(f"modbus-slave {' '.join(map(str, args))} printed no line: {self.stderr()}")

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read()

    def stop(self):
        code = child.end(self.process)
        self.process.stdout.close()
        return code


@contextlib.contextmanager
def running(program):
    """start(*args) runs `program` (modbus-slave) with `args` and gives the
    path of its terminal; every slave started is stopped on leaving."""
    started = []

    def start(*args):
        slave = Slave(program, args)
        started.append(slave)
        return slave.path

    try:
        yield start
    finally:
        for slave in started:
            slave.stop()
            slave._stderr.close()
