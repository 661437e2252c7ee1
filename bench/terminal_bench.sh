#!/usr/bin/env bash
# What zemlan costs as a user meets it: both ends of a transfer with their
# standard output a terminal (a pseudo-terminal from script(1)), so the
# status window is drawn, against the same transfer with standard output a
# file (as bench/transfer_bench.sh runs it). Over the virtual cable on
# loopback TCP at 115200, random data; prints the CPU a MiB of each end.
#
#   bench/terminal_bench.sh [--zemlan PATH] [--vcable PATH] [--bytes N] [--runs N]
#   defaults: build/platform/host/zemlan, build/tools/vcable, 262144 bytes, 2 runs
set -uo pipefail
cd "$(dirname "$0")/.."

zemlan=build/platform/host/zemlan
vcable=build/tools/vcable
# Each end's CPU: the command's own and what it waited for (script(1) and
# its zemlan at a terminal), not a wrapper's start-up.
measured_run=build/bench/measured_run
bytes=262144
runs=2
while [ $# -gt 0 ]; do
    case $1 in
        --zemlan) zemlan=$2; shift 2 ;;
        --vcable) vcable=$2; shift 2 ;;
        --bytes) bytes=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        *) echo "terminal_bench: unknown argument $1" >&2; exit 2 ;;
    esac
done
zemlan=$(realpath "$zemlan")
vcable=$(realpath "$vcable")
measured_run=$(realpath "$measured_run")
[ -x "$measured_run" ] || { echo "terminal_bench: no $measured_run (build the target measured_run)" >&2; exit 2; }
command -v script >/dev/null || { echo "terminal_bench: needs script(1) (bsdutils)" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

source tools/vcable_start.sh

# One transfer; $1 is "terminal" or "file". Prints the two ends' s/MiB.
transfer() {
    local how=$1 run=$work/$1.$2
    mkdir -p "$run/s" "$run/r"
    head -c "$bytes" /dev/urandom >"$run/s/DATA.BIN"
    vcable_start "$run/cable.log" "$vcable" --baud 115200 listen:0,raw listen:0,raw || return 1
    local end role port ends=()
    for end in s r; do
        if [ $end = s ]; then role=S1 port=$VCABLE_PORT_A; else role=R1 port=$VCABLE_PORT_B; fi
        local command=("$zemlan" "$role" DATA.BIN)
        if [ "$how" = terminal ]; then
            command=(script -qfec "$zemlan $role DATA.BIN" /dev/null)
        fi
        (cd "$run/$end" && ZEMLAN_COM1="tcp:127.0.0.1:$port,raw,baud=115200" \
            exec "$measured_run" "$run/$end.cpu" 120 "${command[@]}" \
            </dev/null >"$run/$end.out" 2>&1) &
        ends+=($!)
    done
    wait "${ends[@]}" 2>/dev/null
    kill "$VCABLE_PID" 2>/dev/null
    wait "$VCABLE_PID" 2>/dev/null
    local verdict=ok
    cmp -s "$run/s/DATA.BIN" "$run/r/DATA.BIN" || verdict="NOT COPIED"
    awk -v b="$bytes" -v s="$(awk '{ print $1 + $2 }' "$run/s.cpu" 2>/dev/null)" \
        -v r="$(awk '{ print $1 + $2 }' "$run/r.cpu" 2>/dev/null)" \
        -v how="$how" -v verdict="$verdict" 'BEGIN {
        printf "  %-9s %8.3f / %-8.3f %s\n", how, s * 1048576 / b, r * 1048576 / b, verdict }'
}

echo "terminal bench: $((bytes / 1024)) KiB of random data at 115200 over TCP, $(date -u '+%Y-%m-%d %H:%M') UTC"
echo "zemlan: $zemlan ($(git -C "$(dirname "$zemlan")" log -1 --format=%h 2>/dev/null))"
echo "  output    cpu s/MiB sender / receiver"
for n in $(seq "$runs"); do
    transfer terminal "$n"
    transfer file "$n"
done
