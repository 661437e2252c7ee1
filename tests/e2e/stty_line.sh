#!/usr/bin/env bash
# The set-up a user makes for a serial device: stty sets the speed, and the
# wiring names the device alone, without ,baud. The cable's ends are
# pseudo-terminals at 57600 bit/s; each end's virtual UART must come up at
# the device's speed (the power-on 9600 could not carry the file in time),
# and a ,baud that disagrees with the device is refused by name.
#   stty_line.sh <zemlan> <vcable> <work dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
baud=57600
bytes=20000

"$VCABLE" --baud "$baud" --exit-when-one-closes "pty:$WORK/line-s" "pty:$WORK/line-r" 2>"$WORK/cable.err" &
CABLE_PID=$!
E2E_PIDS+=("$CABLE_PID")
wait_for_line ' B ready on ' "$WORK/cable.err" || { cat "$WORK/cable.err"; exit 1; }

# A disagreeing ,baud on a pseudo-terminal of its own: refused by name.
python3 -c 'import os, pty, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(60)' >"$WORK/spare" &
E2E_PIDS+=("$!")
wait_for_line /dev/ "$WORK/spare" || fail "no spare pseudo-terminal"
spare=$(head -1 "$WORK/spare")
stty -F "$spare" "$baud"
random_file "$WORK/sender/SPARE.BIN" 100
(cd "$WORK/sender" && ZEMLAN_COM1=$spare,baud=9600 timeout 20 "$ZEMLAN" S1 SPARE.BIN \
    </dev/null >"$WORK/sender/refused.out" 2>"$WORK/sender/refused.err")
expect_eq "exit status with a disagreeing ,baud" 1 "$?"
expect_contains "message for a disagreeing ,baud" "$WORK/sender/refused.err" \
    "zemlan: COM1 ($spare): ,baud=9600 disagrees with the device's own speed, $baud bit/s: set the speed with stty and leave ,baud off"
rm -f "$WORK/sender/ZEMLAN.ERR" "$WORK/sender/ZEMLAN.LOG"

random_file "$WORK/sender/DATA.BIN" "$bytes"
# Twice the time the file takes at the device's speed, ten times short of
# what it would take at 9600.
limit=$((bytes * 10 / baud * 2 + 20))
stty -F "$WORK/line-r" "$baud"
zemlan_start receiver "$WORK/line-r" "$limit" /dev/null R1 DATA.BIN
wait_for_line "Syncronizing!" "$WORK/receiver/stdout" || fail "the receiver did not start synchronising"
sleep 0.3
stty -F "$WORK/line-s" "$baud"
zemlan_start sender "$WORK/line-s" "$limit" /dev/null S1 DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
# The program's own average: above what 9600 bit/s can carry at all.
cps=$(tr -d '\r' <"$WORK/receiver/ZEMLAN.LOG" 2>/dev/null | sed -n 's/^DATA.BIN BYTES= [0-9]*  CPSAve = \([0-9]*\)$/\1/p')
[ "${cps:-0}" -gt 960 ] || fail "the receiver averaged '${cps}' chars/s: its UART did not run at the device's speed"
expect_no_file "sender's error log" "$WORK/sender/ZEMLAN.ERR"
expect_no_file "receiver's error log" "$WORK/receiver/ZEMLAN.ERR"
e2e_finish
