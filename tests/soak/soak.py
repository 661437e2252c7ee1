#!/usr/bin/env python3
"""Fault soak: many short transfers between two zemlan processes over the
virtual cable, each with faults of one kind, and one rule checked for every
run:

  receiver exit 0  =>  it kept an identical copy
  receiver exit 1  =>  it kept no file
  sender exit 0    =>  the receiver kept an identical copy

Every run is fixed by its kind and its seed (file size and content, where
the faults go, the cable's own seed), so any run can be played again alone:

  soak.py ZEMLAN VCABLE WORKDIR                  the whole soak (seed 1)
  soak.py ZEMLAN VCABLE WORKDIR --seed 77        another plan
  soak.py ZEMLAN VCABLE WORKDIR --replay stall:1000004
                                                 one run, its files kept

The plan runs a few transfers at a time (they mostly wait on the line), and
prints a table by fault kind: runs, completed transfers, clean failures,
wrong copies kept (must be 0) and other broken rules (must be 0). A kept
copy that differs from the original only in blocks whose length and CRC
equal the original block's is a CRC collision made by the line, not a fault
of the program: it is counted apart and does not fail the soak.

End A is the sender's, end B the receiver's: A2B carries the frames, B2A
the answers. The cable exits when either program goes, so a program that
stops leaves its partner without carrier, as a switched-off PC would.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

SYN, EOT, CAN = 0x16, 0x04, 0x18
BLOCK = 2048


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def content(rng, size, syn_free, eot_pairs, zeros=False):
    """File bytes: random, or all zero; with syn_free no SYN byte (so frame
    places count frames); with eot_pairs an EOT pair early in every block,
    where a receiver that lost the frame start hunts first."""
    data = bytearray(size) if zeros else bytearray(rng.getrandbits(8) for _ in range(size))
    if syn_free:
        for i, b in enumerate(data):
            if b == SYN:
                data[i] = 0x61
    if eot_pairs:
        for start in range(0, size, BLOCK):
            length = min(BLOCK, size - start)
            if length >= 8:
                at = start + rng.randrange(0, min(length - 4, 200))
                run = rng.choice([2, 2, 3])
                data[at:at + run] = bytes([EOT] * run)
    return bytes(data)


# Each kind turns a random generator into (file size, file options, cable
# arguments). Sizes stay small: the cost of a run is the time the protocol
# waits, not the bytes.
def kind_stall(rng):
    # A last block of 257 or 513 bytes has 00h as its length's low byte.
    blocks = rng.choice([0, 1])
    size = BLOCK * blocks + rng.choice([257, 513, 1025, 100])
    frame = rng.choice([blocks + 1, blocks + 1, rng.randint(1, blocks + 1)])
    span = rng.uniform(4.0, 9.0)
    return size, dict(syn_free=True), ["--stall", f"A2B@frame={frame},for={span:.2f}s"]


def kind_lost_start(rng):
    blocks = rng.choice([1, 2])
    size = BLOCK * blocks + rng.choice([0, 300, 1500])
    frame = rng.randint(1, blocks + (size % BLOCK > 0))
    if rng.random() < 0.6:
        # The frame's start: the receiver reads the surviving SYN, then the
        # length's low byte, and hunts from there through the data.
        fault = ["--drop", f"A2B:frame={frame}"]
    else:
        # The length bytes hit: a bad header (NAK x4) or a wrong length.
        fault = ["--flip", f"A2B:frame={frame}+{rng.choice([1, 2, 2])}"]
    return size, dict(syn_free=True, eot_pairs=True), fault


def rate_kind(option):
    # Answers are few bytes: their rates are higher to hit some. A lost byte
    # of the receiver's answering ENQ pair leaves the sender synchronising
    # until it gives up (about 134 s), so those rates stay moderate.
    def make(rng):
        size = rng.choice([1, 700, BLOCK, BLOCK + 1, 2 * BLOCK + 500])
        args = []
        for direction, rates in (("A2B", (3e-4, 1e-3)), ("B2A", (1e-3, 4e-3))):
            if rng.random() < 0.8:
                args += [option, f"{direction}:rate={rng.uniform(*rates):.6f}"]
        return size, dict(eot_pairs=rng.random() < 0.5), args
    return make


def kind_carrier(rng):
    size = rng.choice([BLOCK, 2 * BLOCK, BLOCK + 900, 3000])
    frames = -(-size // BLOCK)
    if rng.random() < 0.5:
        # Toward the receiver, somewhere in a frame.
        where = f"A2B@frame={rng.randint(1, frames)}+{rng.randint(0, 1500)}"
    else:
        # Toward the sender, right after an acknowledgement's SYN SYN: the
        # last one leaves a receiver that still waits for the EOT pair.
        where = f"B2A@frame={rng.randint(1, frames)}"
    return size, dict(syn_free=True), ["--drop-carrier", where]


def kind_held_answer(rng):
    # A block is damaged and the line holds the receiver's answer for 1-6 s
    # inside it: the rest comes late, after the block went again, with the
    # answer to that right behind. Either the data is hit (SUB x4; held after
    # its first, second or third byte) or a block of zeros loses its start:
    # the receiver counts the zeros as failed attempts and soon sends its
    # NAK x4 SUB x4 burst, held anywhere from its second NAK on.
    blocks = rng.choice([2, 3])
    size = BLOCK * blocks - rng.choice([0, 700])
    frame = rng.randint(2, blocks)
    span = rng.uniform(1.0, 6.0)
    if rng.random() < 0.3:
        options, damage, held = dict(zeros=True), ["--drop", f"A2B:frame={frame}"], rng.randint(3, 9)
    else:
        place = rng.choice([10, 10, rng.randint(6, 2000), 2])
        options, damage, held = {}, ["--flip", f"A2B:frame={frame}+{place}"], rng.randint(2, 4)
    return size, dict(syn_free=True, **options), damage + [
        "--stall", f"B2A@frame={frame - 1}+{held},for={span:.2f}s"]


def kind_mixed(rng):
    size = rng.choice([500, BLOCK, 2 * BLOCK + 17])
    args = []
    for option in ("--flip", "--drop", "--insert"):
        for direction in ("A2B", "B2A"):
            if rng.random() < 0.4:
                args += [option, f"{direction}:rate={rng.uniform(1e-4, 2e-3):.6f}"]
    return size, dict(eot_pairs=True), args


KINDS = {
    "stall": (kind_stall, 10),
    "lost_start": (kind_lost_start, 22),
    "flip": (rate_kind("--flip"), 20),
    "drop": (rate_kind("--drop"), 20),
    "insert": (rate_kind("--insert"), 20),
    "carrier": (kind_carrier, 16),
    "held_answer": (kind_held_answer, 12),
    "mixed": (kind_mixed, 16),
}


class Run:
    def __init__(self, kind, seed):
        self.kind, self.seed = kind, seed
        rng = random.Random(f"{kind}:{seed}")
        make, _ = KINDS[kind]
        self.size, options, self.faults = make(rng)
        self.data = content(rng, self.size, options.get("syn_free", False),
                            options.get("eot_pairs", False), options.get("zeros", False))
        self.cable_seed = rng.randrange(1, 1 << 31)
        self.name = f"{kind}:{seed}"

    def args(self):
        return ["--baud", "115200", "--seed", str(self.cable_seed),
                "--exit-when-one-closes"] + self.faults


def wait_for(path, text, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(path, "rb") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def play(run, zemlan, vcable, work, limit):
    """Plays one run; returns (outcome, detail)."""
    shutil.rmtree(work, ignore_errors=True)
    for side in ("sender", "receiver"):
        os.makedirs(os.path.join(work, side))
    original = os.path.join(work, "sender", "DATA.BIN")
    with open(original, "wb") as f:
        f.write(run.data)
    procs = []
    try:
        with open(os.path.join(work, "cable.err"), "wb") as err:
            cable = subprocess.Popen([vcable] + run.args() + ["listen:0", "listen:0"],
                                     stderr=err, stdout=subprocess.DEVNULL)
        procs.append(cable)
        ports = {}
        end = time.monotonic() + 5
        while len(ports) < 2 and time.monotonic() < end:
            with open(os.path.join(work, "cable.err")) as f:
                for m in re.finditer(r"^vcable: ([AB]) ready on [^ ]*:(\d+) ", f.read(), re.M):
                    ports[m.group(1)] = m.group(2)
            if cable.poll() is not None:
                break
            time.sleep(0.02)
        if len(ports) < 2:
            return "broken", "the cable did not come up"

        def start(side, port, mode):
            d = os.path.join(work, side)
            env = dict(os.environ, ZEMLAN_COM1=f"tcp:127.0.0.1:{port},raw,baud=115200")
            p = subprocess.Popen([zemlan, mode, "DATA.BIN"], cwd=d, env=env,
                                 stdin=subprocess.DEVNULL,
                                 stdout=open(os.path.join(d, "stdout"), "wb"),
                                 stderr=open(os.path.join(d, "stderr"), "wb"))
            procs.append(p)
            return p

        receiver = start("receiver", ports["B"], "R1")
        # The receiver synchronises, its ring reset, before the first ENQ pair.
        # A loaded machine can take seconds to start a process: the wait is
        # generous, and costs nothing when it is not needed.
        if not wait_for(os.path.join(work, "receiver", "stdout"), b"Syncronizing!", 30):
            return "broken", "the receiver did not start synchronising"
        time.sleep(0.3)
        sender = start("sender", ports["A"], "S1")
        deadline = time.monotonic() + limit
        status = {}
        for name, p in (("sender", sender), ("receiver", receiver)):
            try:
                status[name] = p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                status[name] = None
        try:
            cable.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return judge(run, work, status["sender"], status["receiver"])


def judge(run, work, sender, receiver):
    copy_path = os.path.join(work, "receiver", "DATA.BIN")
    copy = None
    if os.path.exists(copy_path):
        with open(copy_path, "rb") as f:
            copy = f.read()
    said = f"sender exit {sender}, receiver exit {receiver}"
    if sender is None or receiver is None:
        return "hung", said + ": still running at the limit"
    identical = copy == run.data
    if identical and receiver == 0:
        # A sender may fail a transfer whose end it could not see through.
        return "completed", said
    if receiver == 0 or sender == 0:
        if copy is not None and collision(run.data, copy):
            return "collision", said + ": a CRC collision made on the line"
        what = "no file" if copy is None else f"{len(copy)} of {len(run.data)} bytes, differing"
        return "wrong_copy", f"{said}: receiver kept {what}"
    if receiver != 1 or sender != 1:
        return "violation", said + ": neither 0 nor 1"
    if copy is not None:
        return "violation", said + f": receiver left a file of {len(copy)} bytes"
    return "clean_failure", said


def collision(original, copy):
    """Every block where the copy differs has the original block's length
    and CRC: the receiver could not have told them apart."""
    if len(copy) != len(original):
        return False
    for at in range(0, len(original), BLOCK):
        a, b = original[at:at + BLOCK], copy[at:at + BLOCK]
        if a != b and crc16_arc(a) != crc16_arc(b):
            return False
    return True


def plan(seed, scale):
    runs = []
    for kind, (_, count) in KINDS.items():
        for i in range(max(1, round(count * scale))):
            runs.append(Run(kind, seed * 1000000 + i))
    # The slow kinds first, so the pool ends on short runs.
    order = {"stall": 0, "lost_start": 1, "carrier": 2}
    runs.sort(key=lambda r: order.get(r.kind, 3))
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zemlan")
    parser.add_argument("vcable")
    parser.add_argument("work")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED", "1")))
    parser.add_argument("--scale", type=float, default=float(os.environ.get("SOAK_SCALE", "1")),
                        help="runs per kind, as a multiple of the usual count")
    parser.add_argument("--jobs", type=int, default=6, help="runs at a time (default 6)")
    parser.add_argument("--limit", type=float, default=170,
                        help="seconds a run may take (default 170: a handshake that "
                        "lost its answer takes about 140)")
    parser.add_argument("--replay", metavar="KIND:SEED", help="play one run and keep its files")
    args = parser.parse_args()
    args.zemlan, args.vcable, args.work = (os.path.abspath(p) for p in
                                           (args.zemlan, args.vcable, args.work))

    if args.replay:
        kind, seed = args.replay.split(":")
        runs = [Run(kind, int(seed))]
    else:
        runs = plan(args.seed, args.scale)
        print(f"soak: seed {args.seed}, {len(runs)} runs, {args.jobs} at a time "
              f"(replay one run with --replay KIND:SEED)", flush=True)
    os.makedirs(args.work, exist_ok=True)

    results = {}
    lock = threading.Lock()
    started = time.monotonic()

    def one(index, run):
        work = os.path.join(args.work, f"run{index}")
        t0 = time.monotonic()
        outcome, detail = play(run, args.zemlan, args.vcable, work, args.limit)
        took = time.monotonic() - t0
        with lock:
            results[run.name] = (run, outcome, detail)
            bad = outcome in ("wrong_copy", "violation", "hung", "broken")
            if bad or args.replay or outcome == "collision":
                print(f"{outcome.upper()} {run.name} ({run.size} bytes; "
                      f"{' '.join(run.faults)}): {detail} [{took:.1f}s] "
                      f"replay: --replay {run.name}", flush=True)
        if not (bad or args.replay or outcome == "collision"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"  files in {work}", flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for f in [pool.submit(one, i, r) for i, r in enumerate(runs)]:
            f.result()

    columns = ["runs", "completed", "clean_failure", "wrong_copy", "violation", "hung",
               "collision"]
    heads = ["runs", "completed", "failed clean", "wrong copies kept", "other broken rules",
             "hung", "crc collisions"]
    table = {}
    for run, outcome, _ in results.values():
        row = table.setdefault(run.kind, dict.fromkeys(columns, 0))
        row["runs"] += 1
        outcome = "violation" if outcome == "broken" else outcome
        row[outcome] += 1
    total = dict.fromkeys(columns, 0)
    for row in table.values():
        for c in columns:
            total[c] += row[c]
    width = max(len(k) for k in list(table) + ["fault kind"])
    print(f"{'fault kind':<{width}}  " + "  ".join(heads))
    for kind in [k for k in KINDS if k in table] + ["total"]:
        row = total if kind == "total" else table[kind]
        print(f"{kind:<{width}}  " + "  ".join(f"{row[c]:>{len(h)}}"
                                             for c, h in zip(columns, heads)))
    print(f"soak: {time.monotonic() - started:.0f} s")
    failed = total["wrong_copy"] + total["violation"] + total["hung"]
    if failed:
        print(f"FAIL: {failed} run(s) broke the rule")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
