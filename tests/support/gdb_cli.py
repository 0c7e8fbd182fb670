"""gdb-multiarch driven as a user drives it, command by command, for the
tests of the GDB stub beside another front end (a script, a page)."""

import shutil
import subprocess
import threading

import child

GDB = shutil.which("gdb-multiarch")


class Gdb:
    """gdb-multiarch fed commands on its standard input, its output collected."""

    def __init__(self, image, port):
        self.process = subprocess.Popen(
            [GDB, "-q", "-nx", str(image), "-ex", "set confirm off", "-ex", "set pagination off",
             "-ex", f"target remote 127.0.0.1:{port}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = ""
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.output += line
                self._changed.notify_all()

    def send(self, *commands):
        self.process.stdin.write("".join(c + "\n" for c in commands))
        self.process.stdin.flush()

    def forget(self):
        """Drops what GDB printed so far: the next wait_for() looks only at what comes after."""
        with self._changed:
            self.output = ""

    def wait_for(self, text, timeout=30):
        with self._changed:
            assert self._changed.wait_for(lambda: text in self.output, timeout), \
                f"GDB did not print {text!r}:\n{self.output}"

    def quit(self):
        child.end(self.process, ask=lambda: self.send("detach", "quit"))
