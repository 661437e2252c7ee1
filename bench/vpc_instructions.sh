#!/usr/bin/env bash
# Counts the instructions the virtual PC spends on one received byte and on
# one sent byte at 115200 and at 9600 (vpc_call_bench's loops, shaped like
# zemlan's receive handler and data loop and its sender's waits). The loops
# run on the real clock, so where the machine sleeps differs between runs and
# so does the count, by up to a quarter; it does not move with the machine's
# load or clock frequency as CPU time does. Run it a few times. callgrind counts
# two runs, one with N s of bytes and one with 2N s; the difference over the
# bytes of those N seconds is the cost of a byte (the runs' fixed part
# cancels). A byte should cost no more at 9600 than at 115200.
#   bench/vpc_instructions.sh [path/to/vpc_call_bench]   (needs valgrind)
set -euo pipefail
bench=$(realpath "${1:-build/bench/vpc_call_bench}")
command -v valgrind >/dev/null || { echo "vpc_instructions: needs valgrind (apt-get install valgrind)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Instructions of a run with `seconds` of bytes one way at `baud`.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$dir/out" "$bench" 1 "$1" "$2" "$3" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
echo "instructions a byte ($bench):"
# At 9600 five seconds of bytes, so that the difference is some thousands
# of bytes there too; a character is 10 bits.
for case in "115200 1" "9600 5"; do
    read -r baud seconds <<<"$case"
    bytes=$((baud / 10 * seconds))
    for way in receive send; do
        one=$(count "$seconds" "$way" "$baud")
        two=$(count $((2 * seconds)) "$way" "$baud")
        echo "  ${baud}  ${way}  $(((two - one) / bytes))"
    done
done
