#!/usr/bin/env bash
# ZEMLAN.COM's command line in DOSBox: usage text, argument errors, a missing
# file to send, a file to receive that already exists, a port without a
# carrier (DOSBox's unconnected port), and the ERRORLEVEL of each. Where the Linux program is given, its
# standard output for the same arguments must be the same bytes, CR LF apart.
#   zemlan_cli.sh <dir with ZEMLAN.COM> <work dir> [linux zemlan]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2
linux=${3:-}

long_name=ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNO.TXT  # 45 characters

# name | arguments. None of these reaches the serial port.
cases=(
    "NOARGS|"
    "ONEARG|S1"
    "BADMODE|X1 HELLO.TXT"
    "BADPORT|S5 HELLO.TXT"
    "PORTZERO|R0 HELLO.TXT"
    "NODIGIT|S HELLO.TXT"
    "MISSING|S1 NOSUCH.TXT"
    "EXISTS|R2 HELLO.TXT /L"
    "LONGNAME|S1 $long_name"
    "LONGOPT|S1 HELLO.TXT /DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"
    "NODRIVE|S1 Q:HELLO.TXT"
)

dos_session "$work/dos"
cp "$bin/ZEMLAN.COM" "$DOS_DIR/c/"
printf 'hello\r\n' >"$DOS_DIR/c/HELLO.TXT"
for entry in "${cases[@]}"; do
    dos_command "${entry%%|*}" "ZEMLAN ${entry#*|}"
done
dos_command NOCARR "ZEMLAN S1 HELLO.TXT"
# DOSBox leaves COM3 disabled: nothing answers at 3E8h.
dos_command NOUART "ZEMLAN R3 NEW.TXT"
# A fourth word is not an error: the option word is then ignored.
dos_command TOOMANY "ZEMLAN S1 HELLO.TXT /D EXTRA"
dos_boot 120 || exit 1

for name in NOARGS ONEARG BADMODE BADPORT PORTZERO NODIGIT; do
    expect_equal "$name: ERRORLEVEL" 1 "$(dos_status $name)"
    expect_contains "$name: usage text" "The required command line information is:" "$(dos_output $name)"
done
expect_equal "usage lines end with CR LF" \
    "$(grep -c '' "$(dos_file NOARGS.OUT)")" "$(grep -c $'\r$' "$(dos_file NOARGS.OUT)")"
expect_equal "MISSING: ERRORLEVEL" 1 "$(dos_status MISSING)"
expect_equal "MISSING: message" "$(printf '\n  NOSUCH.TXT NOT found!')" "$(dos_output MISSING)"
expect_equal "EXISTS: ERRORLEVEL" 1 "$(dos_status EXISTS)"
expect_equal "EXISTS: message" "HELLO.TXT already exists!" "$(dos_output EXISTS)"
expect_equal "EXISTS: the file is untouched" "$(printf 'hello\r\n')" "$(cat "$(dos_file HELLO.TXT)")"
expect_equal "LONGNAME: ERRORLEVEL" 1 "$(dos_status LONGNAME)"
expect_contains "LONGNAME: message" "longer than 40 characters" "$(dos_output LONGNAME)"
expect_equal "LONGOPT: ERRORLEVEL" 1 "$(dos_status LONGOPT)"
expect_equal "NOCARR: ERRORLEVEL" 1 "$(dos_status NOCARR)"
expect_contains "NOCARR: message" "Carrier NOT Detected!" "$(dos_output NOCARR)"
expect_equal "NODRIVE: ERRORLEVEL" 1 "$(dos_status NODRIVE)"
expect_equal "NODRIVE: a missing drive is a missing file" "$(printf '\n  Q:HELLO.TXT NOT found!')" "$(dos_output NODRIVE)"
expect_equal "NOUART: ERRORLEVEL" 1 "$(dos_status NOUART)"
expect_equal "NOUART: message" "No UART Found at COM3:" "$(dos_output NOUART)"
expect_equal "NOUART: no file left" "" "$(find "$DOS_DIR/c" -maxdepth 1 -iname NEW.TXT)"
expect_contains "NOUART: error log" "No UART Found at COM3:" "$(tr -d '\r' <"$(dos_file ZEMLAN.ERR)")"
expect_equal "TOOMANY: ERRORLEVEL" 1 "$(dos_status TOOMANY)"
expect_equal "TOOMANY: goes on to the port" "Carrier NOT Detected!" "$(dos_output TOOMANY)"

if [ -n "$linux" ] && [ -x "$linux" ]; then
    mkdir -p "$work/linux"
    printf 'hello\r\n' >"$work/linux/HELLO.TXT"
    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        # shellcheck disable=SC2086
        # No port is wired, so nothing can reach a real serial device.
        linux_out=$(cd "$work/linux" && ZEMLAN_COM1=none ZEMLAN_COM2=none ZEMLAN_COM3=none ZEMLAN_COM4=none \
            "$linux" ${entry#*|} </dev/null 2>/dev/null | od -An -c)
        dos_out=$(tr -d '\r' <"$(dos_file "$name.OUT")" | od -An -c)
        expect_equal "$name: same standard output as the Linux program" "$linux_out" "$dos_out"
    done
else
    echo "(no Linux program given: the comparison with it is left out)"
fi
dos_finish
