#!/usr/bin/env bash
# ESC pressed at one end in the middle of a transfer: both ends stop with
# exit status 1, the receiver leaves no partial file, and the logs say who
# cancelled. The key reaches zemlan on its standard input, a FIFO here.
#   cancel.sh <zemlan> <vcable> <work dir> sender|receiver
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
side=${E2E_ARGS[0]}
bytes=262144

mkfifo "$WORK/keys"
# Held open for reading and writing, so neither zemlan's open nor ours waits
# for the other, and zemlan never sees the end of its input.
exec 3<>"$WORK/keys"
case $side in
    sender) sender_keys=$WORK/keys receiver_keys=/dev/null ;;
    receiver) sender_keys=/dev/null receiver_keys=$WORK/keys ;;
    *) echo "cancel.sh: sender or receiver, not $side"; exit 2 ;;
esac

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
pair_start ",baud=115200" 60 "$sender_keys" "$receiver_keys" DATA.BIN

# Press ESC once a few blocks have been stored.
wait_for_stored 8192 DATA.BIN
printf '\033' >&3
pair_wait
exec 3>&-

expect_eq "sender's exit status" 1 "$(status_of sender)"
expect_eq "receiver's exit status" 1 "$(status_of receiver)"
expect_no_file "receiver's partial file" "$WORK/receiver/DATA.BIN"
slog=$WORK/sender/ZEMLAN.LOG
rlog=$WORK/receiver/ZEMLAN.LOG
if [ "$side" = sender ]; then
    expect_contains "sender's log" "$slog" "Send Aborted from Keyboard!"
    expect_contains "receiver's log" "$rlog" " ** Sender sent CAN!"
else
    expect_contains "receiver's log" "$rlog" "Receive Aborted from Keyboard!"
    # The cancel finds the sender in its answer wait or, when the receiver
    # took the key while waiting for the next header, in the next block's data.
    tr -d '\r' <"$slog" 2>/dev/null | grep -qxF -e "Recv sent a CAN!" -e " ** Rcvr sent a CAN!" ||
        fail "sender's log: no line on the receiver's CAN in $slog"
fi
expect_lacks "sender's log" "$slog" "LastBlock Processed!"
expect_lacks "receiver's log" "$rlog" " ** LastBlock Processed by RECV!"
# The cancel came mid-file: far from all of it crossed the cable.
[ "$(cable_count A2B carried)" -lt "$bytes" ] || fail "the whole file crossed the cable"
e2e_finish
