#!/usr/bin/env bash
# The Linux zemlan as a command: --help, -h and --version answer on standard
# output with exit status 0; the usage text of a wrong command line is
# unchanged (exit status 1).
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

[ "$failures" -eq 0 ] && echo "all checks passed" && exit 0
echo "$failures check(s) failed"
exit 1
