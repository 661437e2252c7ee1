#!/usr/bin/env bash
# The Linux zemlan as a command: --help, -h and --version answer on standard
# output with exit status 0; the usage text of a wrong command line is
# unchanged (exit status 1); failures get the system's reason on standard
# error, and a refused connection a record in the error log.
#   conventions.sh <zemlan> <work dir>
set -uo pipefail
zemlan=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
expect() {
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

for word in --help -h; do
    "$zemlan" "$word" >out.txt 2>err.txt
    status=$?
    expect "$word: exit status 0" '[ "$status" -eq 0 ]'
    expect "$word: the usage text" 'grep -q "The required command line information is:" out.txt'
    expect "$word: the wiring of ZEMLAN_COM1..4" 'grep -q "ZEMLAN_COM1 .. ZEMLAN_COM4" out.txt && grep -q "listen:\[HOST:\]PORT" out.txt'
    expect "$word: nothing on standard error" '[ ! -s err.txt ]'
done
"$zemlan" --version >out.txt 2>err.txt
status=$?
expect "--version: exit status 0" '[ "$status" -eq 0 ]'
expect "--version: one line" '[ "$(cat out.txt)" = "zemlan 2.18 05-JAN-92" ]'
"$zemlan" --bogus FILE >out.txt 2>err.txt
status=$?
expect "a bad mode word: exit status 1 with the usage text" '[ "$status" -eq 1 ] && grep -q "S for Send File" out.txt'
expect "no file was touched" '[ -z "$(ls | grep -v -e out.txt -e err.txt)" ]'

# A port digit that names no COM port: the usage text, and a final line
# that says so (not the usage's last line).
ZEMLAN_COM1=none "$zemlan" S5 FILE </dev/null >out.txt 2>err.txt
status=$?
expect "a bad port digit: exit status 1 with the usage text" '[ "$status" -eq 1 ] && grep -q "S for Send File" out.txt'
expect "a bad port digit: the final line says the command line is wrong" \
    'grep -q "^zemlan: FILE not sent: the command line is not one zemlan takes" err.txt'
ZEMLAN_COM1=none "$zemlan" S1 FILE "$(printf 'D%.0s' $(seq 41))" </dev/null >out.txt 2>err.txt
expect "an option word over 40 characters: the final line says the command line is wrong" \
    'grep -q "^zemlan: FILE not sent: the command line is not one zemlan takes" err.txt'

rm -f out.txt err.txt

# A refused connection: the reason on standard error, a record in the error
# log like the other set-up failures, and the final line.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo data >FILE.BIN
ZEMLAN_COM1=tcp:127.0.0.1:$port "$zemlan" S1 FILE.BIN </dev/null >out.txt 2>err.txt
status=$?
expect "refused: exit status 1" '[ "$status" -eq 1 ]'
expect "refused: the reason on standard error" \
    'grep -q "^zemlan: COM1 (tcp:127.0.0.1:$port): cannot connect to 127.0.0.1:$port: Connection refused$" err.txt'
expect "refused: recorded in ZEMLAN.ERR" \
    'tr -d "\r" <ZEMLAN.ERR | grep -q "^COM1 (tcp:127.0.0.1:$port): cannot connect to 127.0.0.1:$port: Connection refused$" &&
     tr -d "\r" <ZEMLAN.ERR | grep -q "^Version: 2.18 05-JAN-92 on " && [ "$(tr -cd "\r" <ZEMLAN.ERR | wc -c)" -eq 3 ]'
expect "refused: the final line says so" \
    '[ "$(tail -n 1 err.txt)" = "zemlan: FILE.BIN not sent: COM1 (tcp:127.0.0.1:$port): cannot connect to 127.0.0.1:$port: Connection refused; logs in $PWD (ZEMLAN.LOG, ZEMLAN.ERR)" ]'

# A file to send that is not there: the program's line, and the system's reason.
ZEMLAN_COM1=none "$zemlan" S1 NOSUCH.BIN </dev/null >out.txt 2>err.txt
expect "not found: the program's own line" 'grep -q "NOSUCH.BIN NOT found!" out.txt'
expect "not found: the final line adds the reason" \
    'grep -q "^zemlan: NOSUCH.BIN not sent: NOSUCH.BIN NOT found! (No such file or directory); logs in " err.txt'

# No carrier: the program's text, and what the UART saw of the line.
ZEMLAN_COM1=none "$zemlan" S1 FILE.BIN </dev/null >out.txt 2>err.txt
expect "no carrier: the wiring named at start" 'grep -q "^zemlan: COM1 is wired to none, UART at 9600 bit/s$" err.txt'
expect "no carrier: the final line adds the modem lines" \
    'grep -q "^zemlan: FILE.BIN not sent: Carrier NOT Detected! (COM1 (none): CTS off, DSR off, DCD off); logs in " err.txt'

[ "$failures" -eq 0 ] && echo "all checks passed" && exit 0
echo "$failures check(s) failed"
exit 1
