#!/usr/bin/env bash
# The receive ring is shared with the interrupt handler, and the virtual PC
# delivers interrupts only at platform calls, so no run can show a taker
# that changes the ring with interrupts on: on a real PC it loses bytes. So
# the ring's head, tail and count are written only in serial/byte_io.{h,cpp}:
# there tail and count (the takers', ring_reset's) only between
# pc_disable_interrupts() and pc_enable_interrupts(), head and count also in
# ring_store, which only the handler calls.
set -uo pipefail
cd "$1"
status=0
write='rx_ring\.(head|tail|count)[[:space:]]*(=[^=]|\+\+|--|\+=|-=)'
while IFS= read -r hit; do
    echo "$hit: the ring is written outside serial/byte_io"
    status=1
done < <(git grep -nE "$write" -- 'frontend/*' 'protocol/*' 'serial/*' |
    grep -vE '^serial/byte_io\.(h|cpp):')
for file in serial/byte_io.h serial/byte_io.cpp; do
    while IFS= read -r hit; do
        echo "$hit: the ring is written with interrupts on"
        status=1
    done < <(awk -v write="$write" '
        /^[A-Za-z].*\(.*\) *\{$/ { in_store = ($0 ~ /ring_store\(/); masked = 0 }
        /pc_disable_interrupts\(\);/ { masked = 1 }
        /pc_enable_interrupts\(\);/ { masked = 0 }
        $0 ~ write && !masked && !in_store { print FILENAME ":" FNR ": " $0 }
    ' "$file")
done
[ $status -eq 0 ] && echo "the ring is written only under the rules"
exit $status
