#!/usr/bin/env bash
# Both ends started with standard input and output closed (a daemon, a
# careless wrapper): the descriptors the program opens must not take their
# numbers, or the line would be read as the keyboard and the screen written
# onto the line or into the copy. The copy is whole and both ends exit 0.
#   closed_streams.sh <zemlan> <vcable> <work dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=20000

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
CLOSED_receiver=1
CLOSED_sender=1
zemlan_start receiver "tcp:127.0.0.1:$PORT_B,$FRAMING,baud=115200" 60 /dev/null R1 DATA.BIN
# No screen to watch for the receiver's start: its wiring line comes as it
# opens the port, and its synchronising follows before the sender's first
# ENQ pair.
wait_for_line "is wired to" "$WORK/receiver/stderr" || fail "the receiver did not open its port"
sleep 0.5
zemlan_start sender "tcp:127.0.0.1:$PORT_A,$FRAMING,baud=115200" 60 /dev/null S1 DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
e2e_finish
