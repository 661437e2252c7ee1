#!/usr/bin/env bash
# The first block after synchronising: the sender is started first and the
# receiver half a second later. The sender answers the receiver's ENQ pair;
# the receiver answers the sender's pair later and then resets its ring, so
# a block sent at once would lose its header there and the transfer would
# end in "No response from RECV!". The sender's first frame must wait.
#   startup_race.sh <zemlan> <vcable> <work dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=2048

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
zemlan_start sender "tcp:127.0.0.1:$PORT_A,baud=115200" 30 /dev/null S1 DATA.BIN
wait_for_line "^vcable: A connected" "$WORK/cable.err" || fail "the sender did not connect"
sleep 0.5
zemlan_start receiver "tcp:127.0.0.1:$PORT_B,baud=115200" 30 /dev/null R1 DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
e2e_finish
