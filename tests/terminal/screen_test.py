"""zemlan in a terminal, as a user meets it: its screen read back cell by
cell through a terminal emulator, keys typed, the window resized, signals
sent, and the line it leaves on standard error.

    screen_test.py <zemlan> <work dir> <case>

Cases: window (a transfer with arrow keys, resizes and ESC), success,
create_failure, background (a job in the background of a shell), and waits
(every wait left by a key and by one SIGTERM).
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zterm import Terminal, final_line, free_port, plain_lines, wait_for_listener, window_problems  # noqa: E402

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else "\n  " + str(detail)))
    if not ok:
        failures.append(what)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def environment(**wiring):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEMLAN_COM")}
    env.update(TERM="xterm-256color", **wiring)
    env.pop("NO_COLOR", None)
    return env


def start_receiver(zemlan, work, port, baud, name="FILE.BIN"):
    """The far end: a zemlan receiving with its screen in a file."""
    os.makedirs(work, exist_ok=True)
    out = open(os.path.join(work, "receiver.out"), "wb")
    process = subprocess.Popen(
        [zemlan, "R1", name], cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
        env=environment(ZEMLAN_COM1="listen:127.0.0.1:%d,baud=%d" % (port, baud)))
    if not wait_for_listener(port):
        process.kill()
        raise RuntimeError("the receiver does not listen")
    return process


def sender_terminal(zemlan, work, port, baud, size, before=""):
    with open(os.path.join(work, "FILE.BIN"), "wb") as f:
        f.write(os.urandom(size))
    return Terminal([zemlan, "S1", "FILE.BIN"], cwd=work, before=before,
                    env=environment(ZEMLAN_COM1="tcp:127.0.0.1:%d,baud=%d" % (port, baud)))


def left_as_found(term, what):
    check(what + ": terminal modes as before", term.modes_now() == term.modes_before)
    check(what + ": the alternate screen was left", term.raw.rfind(b"\x1b[?1049l") >
          term.raw.rfind(b"\x1b[?1049h") >= 0)
    check(what + ": the cursor is shown", term.raw.rfind(b"\x1b[?25h") >= term.raw.rfind(b"\x1b[?25l"))


def case_window(zemlan, work):
    port = free_port()
    receiver = start_receiver(zemlan, os.path.join(work, "receiver"), port, 9600)
    sender_dir = fresh(os.path.join(work, "sender"))
    term = sender_terminal(zemlan, sender_dir, port, 9600, 60000, before="user@host:~$ zemlan S1 FILE.BIN\r\n")
    try:
        drawn = term.wait_for(lambda: not window_problems(term) and "Allok!" in term.line(20), 15)
        check("the status window is drawn whole", drawn, "\n".join(window_problems(term)) + "\n" + term.text())
        term.wait_for(lambda: term.line(17)[40:45].strip().isdigit(), 10)
        check("figures show", term.line(17)[40:45].strip().isdigit(), term.line(17))

        term.type("\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA")
        time.sleep(1.0)
        term.pump(0.2)
        check("arrow keys leave the run going", term.process.poll() is None)
        check("arrow keys leave the window whole", not window_problems(term), window_problems(term))

        term.resize(60, 20)
        small = term.wait_for(lambda: "80x25" in term.text(), 2)
        check("a 60x20 terminal is told it is too small", small, term.text())
        check("nothing of the window is drawn over the message",
              "╔" not in term.text() and "Cur Block" not in term.text(), term.text())

        term.resize(80, 25)
        whole = term.wait_for(lambda: not window_problems(term), 2)
        check("back at 80x25 the whole window is there again", whole, "\n".join(window_problems(term)) + "\n" + term.text())

        term.resize(100, 30)
        whole = term.wait_for(lambda: not window_problems(term), 2)
        check("at 100x30 the window is whole", whole, "\n".join(window_problems(term)) + "\n" + term.text())
        term.resize(80, 25)
        term.wait_for(lambda: not window_problems(term), 2)
        print("--- the screen mid-transfer:\n" + term.text())

        term.type("\x1b")
        status = term.wait_exit(15)
        check("ESC ends the sender with exit status 1", status == 1, status)
        line = final_line(term)
        check("the final line says it was cancelled", "not sent" in line and "Aborted from Keyboard" in line, line)
        check("the final line says where the logs are", "ZEMLAN.LOG" in line, line)
        check("no window remains on the user's screen", "╔" not in term.main_text(), term.main_text())
        left_as_found(term, "after ESC")
        print("--- the user's screen after the run:\n" + term.main_text())
    finally:
        term.close()
        receiver.wait(30) if receiver.poll() is None else None
        if receiver.poll() is None:
            receiver.kill()


def case_success(zemlan, work):
    port = free_port()
    receiver = start_receiver(zemlan, os.path.join(work, "receiver"), port, 115200)
    sender_dir = fresh(os.path.join(work, "sender"))
    term = sender_terminal(zemlan, sender_dir, port, 115200, 20000, before="user@host:~$ zemlan S1 FILE.BIN\r\n")
    try:
        status = term.wait_exit(60)
        check("the sender exits 0", status == 0, status)
        line = final_line(term)
        check("the final line names the file, the bytes and the rate",
              line.startswith("zemlan: sent FILE.BIN") and "20000 bytes" in line and "chars/s" in line, line)
        wiring = "zemlan: COM1 is wired to tcp:127.0.0.1:%d, UART at 115200 bit/s" % port
        check("the COM port's wiring was named at start", wiring in plain_lines(term), plain_lines(term))
        left_as_found(term, "after success")
        check("the user's screen is back, the final line below", term.main_text().startswith(
            "user@host:~$ zemlan S1 FILE.BIN") and "╔" not in term.main_text(), term.main_text())
        receiver.wait(20)
        with open(os.path.join(work, "receiver", "receiver.out"), "rb") as f:
            plain = f.read().decode("latin-1")
        check("the receiver's output is plain text", "\x1b" not in plain, repr(plain[-300:]))
        progress = [l for l in plain.splitlines() if re.match(r"block \d+, \d+ bytes, \d+ chars/s", l)]
        check("the receiver's output has plain progress lines", len(progress) >= 1, plain[-600:])
        check("the receiver's final line says received",
              "zemlan: received FILE.BIN" in plain and "20000 bytes" in plain, plain[-300:])
        print("--- the sender's screen:\n" + term.main_text())
    finally:
        term.close()
        if receiver.poll() is None:
            receiver.kill()


def case_create_failure(zemlan, work):
    port = free_port()
    fresh(work)
    term = Terminal([zemlan, "R1", "NODIR/NEW.BIN"], cwd=work,
                    env=environment(ZEMLAN_COM1="listen:127.0.0.1:%d" % port))
    peer = None
    try:
        check("zemlan listens", wait_for_listener(port))
        peer = socket.create_connection(("127.0.0.1", port))
        status = term.wait_exit(10)
        check("exit status 1", status == 1, status)
        text = "\n".join(plain_lines(term))
        check("the program's own line stays", "NODIR/NEW.BIN cannot be created!" in text, text)
        check("standard error adds the system's reason", "No such file or directory" in text, text)
        print("--- the screen:\n" + text)
    finally:
        if peer:
            peer.close()
        term.close()


def case_background(zemlan, work):
    """A zemlan started in the background of an interactive shell leaves
    the terminal alone instead of being stopped by it."""
    fresh(work)
    port = free_port()
    term = Terminal(["bash", "-c", 'set -m; "$0" R1 COPY.BIN & echo "PID=$!"; wait', zemlan], cwd=work,
                    env=environment(ZEMLAN_COM1="listen:127.0.0.1:%d" % port))
    try:
        check("the background zemlan listens", wait_for_listener(port))
        term.wait_for(lambda: "PID=" in term.text(), 5)
        pid = int(term.text().split("PID=")[1].split()[0])
        time.sleep(0.5)
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        check("it is not stopped by the terminal", state != "T", state)
        check("the terminal's modes are untouched", term.modes_now() == term.modes_before)
        os.kill(pid, signal.SIGTERM)
        status = term.wait_exit(5)
        check("one SIGTERM ends it", status is not None, term.text())
        check("its final line is there", "zemlan: COPY.BIN not received: stopped by SIGTERM" in
              "\n".join(plain_lines(term)), plain_lines(term))
    finally:
        term.close()


# ---- The waits ------------------------------------------------------------

class SilentPeer:
    """Accepts connections and reads, never answering; with `handshake` it
    answers the first ENQ pair with one and then falls silent."""

    def __init__(self, handshake=False):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.handshake = handshake
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            conn.settimeout(0.2)
            seen = b""
            answered = False
            while not self.stop:
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                seen += data
                if self.handshake and not answered and b"\x05\x05" in seen:
                    conn.sendall(b"\x05\x05")
                    answered = True
            conn.close()

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.listener.close()


class FullListener:
    """A listener whose queue is full: a connection to it hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.queued = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.queued.append(s)

    def close(self):
        for s in self.queued:
            s.close()
        self.listener.close()


def case_waits(zemlan, work):
    fresh(work)
    with open(os.path.join(work, "FILE.BIN"), "wb") as f:
        f.write(os.urandom(30000))

    # wait name, how to set it up (the far end, the wiring, how to tell
    # zemlan is in the wait), and how long ESC or Ctrl-X may take there: the
    # host's own waits (listen, connect) end within a second; the program
    # looks at the keyboard at its fixed points, once a handshake try and
    # after an answer's time-out. Ctrl-C and signals end every wait within
    # a second.
    def listen_wait():
        port = free_port()
        return None, "listen:127.0.0.1:%d" % port, lambda term: wait_for_listener(port, 5)

    def connect_wait():
        full = FullListener()
        return full, "tcp:127.0.0.1:%d" % full.port, lambda term: time.sleep(0.5) or True

    def handshake_wait():
        peer = SilentPeer()
        return peer, "tcp:127.0.0.1:%d" % peer.port, lambda term: term.wait_for(lambda: "Syncronizing!" in term.text(), 5)

    def answer_wait():
        peer = SilentPeer(handshake=True)
        return peer, "tcp:127.0.0.1:%d,baud=115200" % peer.port, \
            lambda term: term.wait_for(lambda: "Allok!" in term.text(), 10) and (time.sleep(2.5) or True)

    waits = [("listen", listen_wait, 1.0), ("connect", connect_wait, 1.0),
             ("handshake", handshake_wait, 3.5), ("answer", answer_wait, 10.0)]
    leaves = [("ESC", b"\x1b"), ("Ctrl-X", b"\x18"), ("Ctrl-C", b"\x03"), ("SIGTERM", signal.SIGTERM),
              ("SIGHUP", signal.SIGHUP)]
    for wait_name, setup, key_limit in waits:
        for leave_name, leave in leaves:
            if wait_name in ("handshake", "answer") and leave_name == "Ctrl-X":
                continue  # the same test as ESC there
            far, target, reached = setup()
            term = Terminal([zemlan, "S1", "FILE.BIN"], cwd=work, env=environment(ZEMLAN_COM1=target))
            try:
                ok = reached(term)
                check("%s wait reached" % wait_name, ok and term.process.poll() is None, term.text())
                started = time.monotonic()
                if isinstance(leave, bytes):
                    term.type(leave)
                    limit = key_limit if leave_name in ("ESC", "Ctrl-X") else 1.0
                else:
                    term.signal(leave)
                    limit = 1.0
                status = term.wait_exit(limit + 10)
                took = (term.ended_at if status is not None else time.monotonic()) - started
                check("%s wait left by %s: exit 1 in %.1f s (at most %.1f)" % (wait_name, leave_name, took, limit),
                      status == 1 and took <= limit, "status %s\n%s" % (status, term.main_text()))
                check("%s wait left by %s: terminal as before" % (wait_name, leave_name),
                      term.modes_now() == term.modes_before)
                line = final_line(term)
                check("%s wait left by %s: a final line says so" % (wait_name, leave_name),
                      "not sent" in line, term.main_text())
            finally:
                term.close()
                if far:
                    far.close()

    # Without a terminal, as `timeout 15 zemlan ...` runs it.
    port = free_port()
    process = subprocess.Popen([zemlan, "S1", "FILE.BIN"], cwd=work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=environment(ZEMLAN_COM1="listen:127.0.0.1:%d" % port))
    try:
        wait_for_listener(port, 5)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        process.wait(10)
        took = time.monotonic() - started
        check("no terminal: one SIGTERM ends the listen wait in %.1f s" % took,
              process.returncode == 1 and took <= 1.0, process.returncode)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    zemlan, work, case = sys.argv[1], sys.argv[2], sys.argv[3]
    fresh(work)
    {"window": case_window, "success": case_success, "create_failure": case_create_failure,
     "waits": case_waits, "background": case_background}[case](zemlan, work)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
