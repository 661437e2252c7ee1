#!/usr/bin/env bash
# Counts the instructions the virtual PC spends on one received byte and on
# one sent byte at 115200 (vpc_call_bench's loops, shaped like zemlan's
# receive handler and data loop and its sender's waits). The loops run on the
# real clock, so where the machine sleeps differs between runs and so does
# the count, by up to a quarter; it does not move with the machine's load or
# clock frequency as CPU time does. Run it a few times. callgrind counts
# two runs, one with 1 s of bytes and one with 2 s; the difference over the
# bytes of that second is the cost of a byte (the runs' fixed part cancels).
#   bench/vpc_instructions.sh [path/to/vpc_call_bench]   (needs valgrind)
set -euo pipefail
bench=$(realpath "${1:-build/bench/vpc_call_bench}")
command -v valgrind >/dev/null || { echo "vpc_instructions: needs valgrind (apt-get install valgrind)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Instructions of a run with `seconds` of bytes at 115200 one way.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$dir/out" "$bench" 1 "$1" "$2" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
bytes=11520  # one second at 115200 bit/s, 10 bits a character
echo "instructions a byte at 115200 ($bench):"
for way in receive send; do
    one=$(count 1 "$way")
    two=$(count 2 "$way")
    echo "  ${way}  $(((two - one) / bytes))"
done
