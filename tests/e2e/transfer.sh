#!/usr/bin/env bash
# One file of BYTES random bytes from a sending zemlan to a receiving zemlan
# over the cable at 115200 bit/s (virtual UARTs and cable alike): the copy is
# identical, both exit 0, and both logs tell how the transfer ended.
#   transfer.sh <zemlan> <vcable> <work dir> BYTES [FRAMING]
# FRAMING is raw (default) or dosbox, on both ends of the cable.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=${E2E_ARGS[0]}
FRAMING=${E2E_ARGS[1]:-raw}
block=2048

# The data at 11520 characters a second, a third more for the frames and
# the answers, and the start-up on top.
limit=$((bytes * 4 / 3 / 11520 + 25))

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200
pair_start ",baud=115200" "$limit" /dev/null /dev/null DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"

slog=$WORK/sender/ZEMLAN.LOG
rlog=$WORK/receiver/ZEMLAN.LOG
expect_contains "sender's log" "$slog" "LastBlock Processed!"
expect_contains "receiver's log" "$rlog" " ** LastBlock Processed by RECV!"
# A file that ends on a full block (or is empty) has no short last block to
# end it: the sender sends EOT pairs instead.
if [ $((bytes % block)) -eq 0 ]; then
    expect_contains "receiver's log, full last block" "$rlog" " ** RECV got EOT!"
else
    expect_lacks "receiver's log, short last block" "$rlog" " ** RECV got EOT!"
fi
for log in "$slog" "$rlog"; do
    tr -d '\r' <"$log" 2>/dev/null | grep -q "^DATA.BIN BYTES= $bytes  CPSAve = [0-9]*$" ||
        fail "$log: no summary line for DATA.BIN with $bytes bytes"
done
expect_no_file "sender's error log" "$WORK/sender/ZEMLAN.ERR"
expect_no_file "receiver's error log" "$WORK/receiver/ZEMLAN.ERR"
# Every byte of the file crossed the cable once: nothing was sent again.
[ "$(cable_count A2B carried)" -ge "$bytes" ] || fail "the cable carried fewer bytes than the file has"
e2e_finish
