#!/usr/bin/env bash
# The carrier goes mid-transfer: the cable closes one end's connection, which
# is carrier loss to that zemlan. Both ends give up with exit status 1 and the
# receiver leaves no partial file.
#   carrier.sh <zemlan> <vcable> <work dir> receiver|sender
# receiver: the receiver's end goes after 20000 bytes of data; the sender,
#           still connected, must notice on its own that no answer comes.
# sender:   the sender's end goes with the receiver's 30th answer byte (about
#           nine blocks in); the cable then closes the other end too.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
side=${E2E_ARGS[0]}
bytes=131072

case $side in
    receiver) fault=(--drop-carrier A2B@bytes=20000) ;;
    sender) fault=(--drop-carrier B2A@bytes=30 --exit-when-one-closes) ;;
    *) echo "carrier.sh: receiver or sender, not $side"; exit 2 ;;
esac

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200 "${fault[@]}"
pair_start ",baud=115200" 60 /dev/null /dev/null DATA.BIN
pair_wait

expect_eq "sender's exit status" 1 "$(status_of sender)"
expect_eq "receiver's exit status" 1 "$(status_of receiver)"
expect_no_file "receiver's partial file" "$WORK/receiver/DATA.BIN"
grep -q "carrier" "$WORK/cable.err" || fail "the cable never dropped the carrier"
expect_lacks "sender's log" "$WORK/sender/ZEMLAN.LOG" "LastBlock Processed!"
expect_lacks "receiver's log" "$WORK/receiver/ZEMLAN.LOG" " ** LastBlock Processed by RECV!"
if [ "$side" = receiver ]; then
    expect_contains "sender's error log" "$WORK/sender/ZEMLAN.ERR" " ** No response from RECV!"
fi
e2e_finish
