#!/usr/bin/env bash
# A transfer at 115200 bit/s through a cable that damages bytes: the
# receiver rejects the damaged blocks, the sender sends them again, and the
# copy is still identical.
#   faults.sh <zemlan> <vcable> <work dir> BYTES FAULT...
# FAULT is a vcable fault option and its value, e.g. "--flip A2B:rate=2e-5".
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=${E2E_ARGS[0]}
faults=("${E2E_ARGS[@]:1}")
limit=$((bytes * 2 / 11520 + 40))

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200 --seed 7 "${faults[@]}"
pair_start ",baud=115200" "$limit" /dev/null /dev/null DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
expect_contains "sender's log" "$WORK/sender/ZEMLAN.LOG" "LastBlock Processed!"
expect_contains "receiver's log" "$WORK/receiver/ZEMLAN.LOG" " ** LastBlock Processed by RECV!"

damaged=$(( $(cable_count A2B flipped) + $(cable_count A2B dropped) + $(cable_count A2B inserted) ))
[ "$damaged" -gt 0 ] || fail "the cable damaged nothing: the case tests nothing"
# A damaged block crosses the cable again: well over one extra block.
carried=$(cable_count A2B carried)
[ "$carried" -gt $((bytes + 2048)) ] ||
    fail "the cable carried $carried bytes for a $bytes-byte file: no block was sent again"
e2e_finish
