#!/usr/bin/env bash
# Figures for the virtual null-modem cable (vcable).
#
# For each line speed it runs the cable between two loopback ports, lets
# vcable_probe write into end A as fast as the cable takes bytes and time what
# arrives at end B, and prints:
#   delivered characters per second / nominal (baud / 10)  -- goal: within 1%
#   the cable's CPU seconds per MiB carried                 -- goal: under 0.2 s
# The CPU time is the cable's own (getrusage), read through SIGUSR1 at the
# first arrival and at the end of the measured span, so start-up and the
# draining of socket buffers after the run do not count.
#
# usage: bench/cable_bench.sh [VCABLE] [SECONDS]
#   VCABLE   the vcable binary (default: build/tools/vcable, else build-*/tools/vcable);
#            vcable_probe is taken from the same directory
#   SECONDS  measured span per case (default 10)
# Builds nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/tools/vcable_start.sh"
vcable=${1:-}
if [[ -z $vcable ]]; then
    for candidate in "$here"/build/tools/vcable "$here"/build-*/tools/vcable; do
        if [[ -x $candidate ]]; then
            vcable=$candidate
            break
        fi
    done
fi
if [[ -z $vcable || ! -x $vcable ]]; then
    echo "cable_bench: no vcable binary; build it and pass its path" >&2
    exit 2
fi
probe=$(dirname "$vcable")/vcable_probe
if [[ ! -x $probe ]]; then
    echo "cable_bench: no vcable_probe next to $vcable" >&2
    exit 2
fi
span=${2:-10}

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# run_case BAUD "PROBE OPTIONS" [extra vcable options...]
run_case() {
    local baud=$1 probe_options=$2
    shift 2
    vcable_start "$log" "$vcable" --baud "$baud" "$@" listen:0 listen:0 || return
    local pid=$VCABLE_PID
    local result
    # shellcheck disable=SC2086
    result=$("$probe" $probe_options --cable-pid "$pid" --seconds "$span" "$VCABLE_PORT_A" "$VCABLE_PORT_B")
    wait "$pid" || true
    local cpu_start cpu_end
    cpu_start=$(sed -n 's/^vcable: cpu=\([0-9.]*\)s$/\1/p' "$log" | sed -n 1p)
    cpu_end=$(sed -n 's/^vcable: cpu=\([0-9.]*\)s$/\1/p' "$log" | sed -n 2p)
    local options="${*:-(defaults)}${probe_options:+ [$probe_options]}"
    awk -v baud="$baud" -v options="$options" -v result="$result" \
        -v c0="$cpu_start" -v c1="$cpu_end" 'BEGIN {
        n = split(result, field, /[ =]/)
        for (i = 1; i < n; i++) value[field[i]] = field[i + 1]
        nominal = baud / 10
        ratio = value["rate"] / nominal
        mib = value["received"] / 1048576
        cpu = c1 - c0
        printf "%7d  %-30s %9.2f %9.2f %8.4f %+7.3f%%  %9d %8.4f %9.3f %s\n",
            baud, options, nominal, value["rate"], ratio, (ratio - 1) * 100,
            value["received"], cpu, (mib > 0 ? cpu / mib : 0),
            (value["mismatches"] == 0 ? "" : "  CORRUPTED")
    }'
}

echo "vcable: $vcable"
echo "span: ${span} s per case; goals: |rate error| < 1%, CPU < 0.2 s/MiB"
echo
printf "%7s  %-30s %9s %9s %8s %8s  %9s %8s %9s\n" \
    baud options nominal chars/s ratio error bytes cpu_s cpu_s/MiB
run_case 9600 ""
run_case 115200 ""
# Finer delivery (shorter gaps inside long runs) at more CPU per byte.
run_case 9600 "" --batch 128 --fifo 512
run_case 115200 "" --batch 128 --fifo 512
# A writer that paces itself, one byte a write, as a virtual PC's UART does;
# its own pacing sets the rate here, the cable's CPU is the figure to watch.
run_case 9600 "--pace 960"
run_case 115200 "--pace 11520"
