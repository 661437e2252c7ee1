#!/usr/bin/env bash
# One file of BYTES random bytes from a sending zemlan to a receiving zemlan
# over the cable at BAUD bit/s (virtual UARTs and cable alike; 115200 unless
# given): the copy is identical, both exit 0, and both logs tell how the
# transfer ended.
#   transfer.sh <zemlan> <vcable> <work dir> BYTES [FRAMING [BAUD [OPTIONS]]]
# FRAMING is raw (default) or dosbox, on both ends of the cable; OPTIONS is
# the program's option word for both ends (F: the 16550's FIFOs).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=${E2E_ARGS[0]}
FRAMING=${E2E_ARGS[1]:-raw}
baud=${E2E_ARGS[2]:-115200}
options=("${E2E_ARGS[@]:3}")
block=2048

# The data at a tenth of the bit rate in characters a second, a third more
# for the frames, the answers and blocks sent again, and the start-up on top.
limit=$((bytes * 4 / 3 / (baud / 10) + 25))

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud "$baud"
pair_start ",baud=$baud" "$limit" /dev/null /dev/null DATA.BIN "${options[@]}"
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
# Every byte of the file crossed the cable.
carried=$(cable_count A2B carried)
[ "$carried" -ge "$bytes" ] || fail "the cable carried fewer bytes than the file has"
# With the FIFOs, or at 9600 bit/s, the UART rides out the PC's interrupts-off
# stretches: no character is lost, so no block goes twice.
if [ "${options[*]}" = F ] || [ "$baud" -le 9600 ]; then
    [ "$carried" -lt $((bytes + block)) ] || fail "a block went twice: the cable carried $carried bytes"
fi
e2e_finish
