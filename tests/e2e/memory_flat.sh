#!/usr/bin/env bash
# Peak resident memory of either end does not grow with the file: two
# transfers over the cable at 115200, of 64 KiB and of 512 KiB, and each
# end's peak (as /usr/bin/time reports it) may differ by at most 1 MB.
#   memory_flat.sh <zemlan> <vcable> <work dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
limit_kb=1024

# Each end under /usr/bin/time: the peak goes to its directory's "peak".
ZEMLAN_REAL=$ZEMLAN
ZEMLAN=$WORK/zemlan-measured
cat >"$ZEMLAN" <<WRAP
#!/bin/sh
exec /usr/bin/time -f %M -o peak "$ZEMLAN_REAL" "\$@"
WRAP
chmod +x "$ZEMLAN"

declare -A peak
for bytes in 65536 524288; do
    rm -f "$WORK"/sender/* "$WORK"/receiver/*
    random_file "$WORK/sender/DATA.BIN" "$bytes"
    cable_start --baud 115200
    pair_start ",baud=115200" $((bytes * 4 / 3 / 11520 + 25)) /dev/null /dev/null DATA.BIN
    pair_wait
    expect_eq "$bytes bytes: sender's exit status" 0 "$(status_of sender)"
    expect_eq "$bytes bytes: receiver's exit status" 0 "$(status_of receiver)"
    expect_same_file "$bytes bytes: received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
    for end in sender receiver; do
        peak[$end/$bytes]=$(tail -1 "$WORK/$end/peak" 2>/dev/null)
    done
done
for end in sender receiver; do
    small=${peak[$end/65536]:-0}
    large=${peak[$end/524288]:-0}
    echo "$end: peak $small KB with 64 KiB, $large KB with 512 KiB"
    [ "$small" -gt 0 ] && [ "$large" -gt 0 ] || fail "$end: no peak memory measured"
    [ $((large - small)) -le "$limit_kb" ] ||
        fail "$end: peak memory grew by $((large - small)) KB from 64 KiB to 512 KiB (at most $limit_kb)"
done
e2e_finish
