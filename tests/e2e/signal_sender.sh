#!/usr/bin/env bash
# SIGTERM to the sender in the middle of a transfer, on the virtual PC the
# product runs on: the sender finishes the block it is sending and sends the
# cancel run there, as DOS would take the break, so the receiver hears it in
# its header hunt and stops too, instead of reading the run as data and
# hunting on for want of the rest. No partial file is left.
# Any other signal that ends a process (SIGUSR1 here) does the same.
#   signal_sender.sh <zemlan> <vcable> <work dir> [SIGNAL, default TERM]
export ZEMLAN_STRICT_PC=0
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
signal=${E2E_ARGS[0]:-TERM}
bytes=262144

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
pair_start ",baud=115200" 60 /dev/null /dev/null DATA.BIN

wait_for_stored 8192 DATA.BIN
# A block takes 178 ms; 50 ms into one the sender is in its data.
sleep 0.05
# To zemlan itself: timeout passes on only the signals it knows.
sender=$(pgrep -P "$PID_sender")
[ -n "$sender" ] || fail "no sender process under $PID_sender"
kill -"$signal" "$sender"
# The receiver must stop within seconds, not after its header hunt's time-outs.
start=$SECONDS
pair_wait
[ $((SECONDS - start)) -lt 20 ] || fail "the ends took $((SECONDS - start)) s to stop"

expect_eq "sender's exit status" 1 "$(status_of sender)"
expect_eq "receiver's exit status" 1 "$(status_of receiver)"
expect_no_file "receiver's partial file" "$WORK/receiver/DATA.BIN"
expect_contains "receiver's log" "$WORK/receiver/ZEMLAN.LOG" " ** Sender sent CAN!"
grep -q "stopped by SIG$signal" "$WORK/sender/stderr" || fail "sender's closing line does not name SIG$signal"
e2e_finish
