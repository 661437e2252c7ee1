#!/usr/bin/env bash
# Prints how much host CPU a waiting zemlan costs. A receiver is started on
# a TCP line whose far end accepts and then stays silent, so the program sits
# in its handshake wait (polling the line, the keyboard and the clock) for
# the whole measurement.
#   bench/vpc_idle.sh [path/to/zemlan] [seconds]
set -euo pipefail
zemlan=$(realpath "${1:-build/platform/host/zemlan}")
seconds=${2:-5}
port=$((20000 + RANDOM % 20000))
dir=$(mktemp -d)
trap 'kill $peer $program 2>/dev/null || true; rm -rf "$dir"' EXIT

python3 - "$port" <<'PEER' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
c, _ = s.accept()
time.sleep(3600)
PEER
peer=$!
sleep 0.5

cd "$dir"
ZEMLAN_COM1="tcp:127.0.0.1:$port,raw" "$zemlan" R1 IDLE.DAT </dev/null >/dev/null 2>&1 &
program=$!
sleep 1  # past the port's settling wait

# The kernel's count of the time the program ran, in nanoseconds (tick
# counts in /proc/PID/stat would round a waiting program's CPU to nothing).
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
before=$(cpu_ns $program)
sleep "$seconds"
after=$(cpu_ns $program)
kill -TERM $program
wait $program 2>/dev/null || true

awk -v t=$((after - before)) -v s="$seconds" 'BEGIN {
    printf "waiting zemlan: %.1f ms of CPU in %d s (%.3f%% of one core)\n", t / 1e6, s, 100 * t / 1e9 / s }'
