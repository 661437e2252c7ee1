#!/usr/bin/env bash
# A receiver that ends the hard way leaves no partial copy behind:
#   double-signal  two SIGTERMs 5 ms apart: the second ends the process at
#                  once, in the midst of the first one's clean-up;
#   fsize          a file size limit (ulimit -f): the write past it fails as
#                  on a full disk, and the sender is told.
#   hard_ends.sh <zemlan> <vcable> <work dir> double-signal|fsize
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
mode=${E2E_ARGS[0]}
bytes=65536

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
case $mode in
    double-signal) ;;
    fsize) FSIZE_receiver=8 ;;
    *) echo "hard_ends.sh: double-signal or fsize, not $mode"; exit 2 ;;
esac
pair_start ",baud=115200" 60 /dev/null /dev/null DATA.BIN

if [ "$mode" = double-signal ]; then
    wait_for_stored 8192 DATA.BIN
    receiver=$(pgrep -P "$PID_receiver")
    [ -n "$receiver" ] || fail "no receiver process under $PID_receiver"
    kill -TERM "$receiver"
    sleep 0.005
    kill -TERM "$receiver" 2>/dev/null
fi
pair_wait

expect_eq "receiver's exit status" 1 "$(status_of receiver)"
expect_no_file "receiver's partial file" "$WORK/receiver/DATA.BIN"
if [ "$mode" = fsize ]; then
    expect_eq "sender's exit status" 1 "$(status_of sender)"
    expect_contains "receiver's error log" "$WORK/receiver/ZEMLAN.ERR" " *** Write to file failed! Disk full?"
    expect_contains "sender's log" "$WORK/sender/ZEMLAN.LOG" "Recv sent a CAN!"
fi
e2e_finish
