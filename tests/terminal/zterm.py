"""zemlan under a pseudo-terminal, read back through a terminal emulator.

Terminal runs a program with a pseudo-terminal as its controlling terminal
and its standard input, output and error, feeds everything the program
writes into a pyte screen, and lets a test type keys, resize the window,
send signals and read the screen cell by cell. The alternate screen
(ESC [ ? 1049 h / l), which pyte does not know, is kept here: the user's
own screen is put aside while the program draws and comes back after.
"""

import fcntl
import os
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import time

import pyte

ALT_ON = b"\x1b[?1049h"
ALT_OFF = b"\x1b[?1049l"


class Terminal:
    def __init__(self, argv, env=None, cwd=None, cols=80, rows=25, before=""):
        self.cols, self.rows = cols, rows
        self.main = self._screen()
        self.alternate = None
        self.raw = b""
        self.master, self.slave = os.openpty()
        self._set_size(cols, rows)
        if before:
            # What the user's screen showed before the program started.
            self._feed(before.encode())
        self.modes_before = termios.tcgetattr(self.slave)

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env, cwd=cwd,
            start_new_session=True, preexec_fn=controlling_terminal)
        self.status = None

    def _screen(self):
        screen = pyte.Screen(self.cols, self.rows)
        return screen, pyte.ByteStream(screen)

    @property
    def screen(self):
        return (self.alternate or self.main)[0]

    def _feed(self, data):
        while data:
            marks = [(data.find(m), m) for m in (ALT_ON, ALT_OFF) if data.find(m) >= 0]
            if not marks:
                (self.alternate or self.main)[1].feed(data)
                return
            at, mark = min(marks)
            (self.alternate or self.main)[1].feed(data[:at])
            if mark == ALT_ON and self.alternate is None:
                self.alternate = self._screen()
            elif mark == ALT_OFF:
                self.alternate = None
            data = data[at + len(mark):]

    def _set_size(self, cols, rows):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def pump(self, seconds=0.05):
        """Reads what the program wrote for up to `seconds`."""
        end = time.monotonic() + seconds
        while True:
            left = max(0.0, end - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.raw += data
            self._feed(data)

    def wait_for(self, predicate, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.pump(0.05)
            if predicate():
                return True
            if self.process.poll() is not None:
                self.pump(0.2)
                return predicate()
        return False

    def type(self, keys):
        os.write(self.master, keys if isinstance(keys, bytes) else keys.encode())

    def resize(self, cols, rows):
        """Resizes the terminal: the program gets SIGWINCH."""
        self.cols, self.rows = cols, rows
        for screen, _ in [self.main] + ([self.alternate] if self.alternate else []):
            screen.resize(rows, cols)
        self._set_size(cols, rows)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout):
        """The exit status, or None when the program is still running."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.pump(0.02)
            if self.process.poll() is not None:
                self.ended_at = time.monotonic()
                self.pump(0.2)
                self.status = self.process.returncode
                return self.status
        return None

    def modes_now(self):
        return termios.tcgetattr(self.slave)

    def line(self, row):
        """Row `row` (1-based) of the screen the program shows now."""
        return self.screen.display[row - 1]

    def cell(self, col, row):
        return self.screen.buffer[row - 1][col - 1].data

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def main_text(self):
        return "\n".join(line.rstrip() for line in self.main[0].display)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_listener(port, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                    return True
        time.sleep(0.05)
    return False


ESCAPES = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|[@-Z\\-_])")


def plain_lines(term, after_screen=False):
    """The lines the program wrote outside its mirrored screen, unwrapped;
    with `after_screen` only those after it left the alternate screen."""
    raw = term.raw
    if after_screen:
        raw = raw[raw.rfind(ALT_OFF) + len(ALT_OFF):] if ALT_OFF in raw else b""
    else:
        raw = re.sub(re.escape(ALT_ON) + b".*?" + re.escape(ALT_OFF), b"\n", raw, flags=re.S)
    text = ESCAPES.sub("", raw.decode("utf-8", "replace")).replace("\r", "")
    return [line.strip() for line in text.split("\n") if line.strip()]


def final_line(term):
    """The last line zemlan itself wrote ("zemlan: ...")."""
    lines = [l for l in plain_lines(term) if l.startswith("zemlan:")]
    return lines[-1] if lines else ""


FRAME = {"top": "╔" + "═" * 41 + "╗", "bottom": "╚" + "═" * 41 + "╝"}
LABELS = [(7, "ZEMLAN 2.18 05-JAN-92"), (15, "Cur Block #"), (16, "Cur Block Size"),
          (17, "Total Bytes Sent"), (18, "Cps Last Block"), (19, "Average Cps"),
          (20, "Xfer Status"), (21, "( <ESC> OR ^X to Cancel )")]


def window_problems(term):
    """What is wrong with the status window on the screen; empty when whole."""
    problems = []
    if term.line(6)[19:62] != FRAME["top"]:
        problems.append("top edge: %r" % term.line(6)[19:62])
    if term.line(22)[19:62] != FRAME["bottom"]:
        problems.append("bottom edge: %r" % term.line(22)[19:62])
    for row in range(7, 22):
        if term.cell(20, row) != "║" or term.cell(62, row) != "║":
            problems.append("side edges of row %d: %r" % (row, term.line(row)[19:62]))
    for row, label in LABELS:
        if label not in term.line(row)[20:61]:
            problems.append("row %d lacks %r: %r" % (row, label, term.line(row)))
    for row in range(1, 26):
        outside = term.line(row)[:19] + term.line(row)[62:80]
        if row >= 6 and re.search(r"[║═╔╗╚╝]", outside):
            problems.append("frame pieces outside the frame on row %d" % row)
    return problems
