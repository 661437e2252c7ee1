#!/usr/bin/env bash
# SETBAUD.COM in DOSBox: the divisor and line settings it leaves in the UART
# (read back by PCTEST), its usage text and its refusals.
#   setbaud.sh <dir with SETBAUD.COM and PCTEST.COM> <work dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2

dos_session "$work"
cp "$bin/SETBAUD.COM" "$bin/PCTEST.COM" "$DOS_DIR/c/"
dos_conf_line serial "serial1=dummy"
dos_conf_line serial "serial2=dummy"
dos_conf_line serial "serial3=disabled"
dos_command BEFORE "PCTEST UART 1"
dos_command SET115 "SETBAUD 1 115200"
dos_command AFTER115 "PCTEST UART 1"
dos_command SET2400 "SETBAUD 2 2400"
dos_command AFTER24 "PCTEST UART 2"
dos_command NOARGS "SETBAUD"
dos_command BADPORT "SETBAUD 5 9600"
dos_command BADBAUD "SETBAUD 1 200000"
dos_command NOTNUM "SETBAUD 1 fast"
dos_command ABSENT "SETBAUD 3 9600"
dos_boot 60 || exit 1

expect_equal "DOSBox's BIOS leaves COM1 at 9600 8N1" "COM1 LCR=03 divisor=12" "$(dos_output BEFORE)"
expect_equal "SETBAUD 1 115200: status" 0 "$(dos_status SET115)"
expect_equal "SETBAUD 1 115200: message" "COM1 at 03F8h: 115200 baud (divisor 1), 8N1." "$(dos_output SET115)"
expect_equal "SETBAUD 1 115200: UART" "COM1 LCR=03 divisor=1" "$(dos_output AFTER115)"
expect_equal "SETBAUD 2 2400: UART" "COM2 LCR=03 divisor=48" "$(dos_output AFTER24)"
for name in NOARGS BADPORT BADBAUD NOTNUM; do
    expect_equal "$name: status" 1 "$(dos_status $name)"
    expect_contains "$name: usage" "Usage: SETBAUD <port 1-4> <baud>" "$(dos_output $name)"
done
expect_equal "ABSENT: status" 1 "$(dos_status ABSENT)"
expect_equal "ABSENT: message" "SETBAUD: COM3 is not installed." "$(dos_output ABSENT)"
dos_finish
