#!/usr/bin/env bash
# The DOS platform's own checks, run by PCTEST.COM inside DOSBox: files, the
# millisecond wait against the BIOS clock, vectors and the interrupt entry,
# the console on both paths, formatted output, the command line, exit status,
# keys on standard input, the break handling (a second break inside the
# handler ignored) and the divide-error and critical-error entries.
#   pctest.sh <dir with PCTEST.COM> <work dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2

dos_session "$work"
cp "$bin/PCTEST.COM" "$DOS_DIR/c/"
dos_command CHECKS "PCTEST"
dos_command FORMATS "PCTEST FORMATS"
dos_command ARGS "PCTEST ARGS  one	two   three/X  "
dos_command NOARGS "PCTEST"
dos_command EXIT7 "PCTEST EXIT 7"
dos_command RET200 "PCTEST RETURN 200"
dos_command RET0 "PCTEST RETURN 0"
printf 'a\033\030\000\073z' >"$work/keys.in"
dos_command KEYS "PCTEST KEYS" "$work/keys.in"
dos_command VEC1 "PCTEST VECTORS"
dos_command BRK23 "PCTEST BREAK23"
dos_command VEC2 "PCTEST VECTORS"
dos_command BRK1B "PCTEST BREAK1B"
dos_command VEC3 "PCTEST VECTORS"
dos_command BRK2 "PCTEST BREAK2"
dos_command VEC4 "PCTEST VECTORS"
dos_command DIVIDE "PCTEST DIVIDE 0"
dos_command VEC5 "PCTEST VECTORS"
dos_command DIVIDE1 "PCTEST DIVIDE 1"
dos_command CRIT "PCTEST CRITICAL"
dos_boot 180 || exit 1

dos_output CHECKS
expect_equal "self checks: exit status" 0 "$(dos_status CHECKS)"
expect_contains "self checks: summary" "PCTEST: 0 failed" "$(dos_output CHECKS)"

expect_equal "formatted output matches the reference" "$(cat "$here/pctest_formats.txt")" "$(dos_output FORMATS)"
formats=$(cat "$(dos_file FORMATS.OUT)")
expect_equal "standard output ends lines with CR LF" 16 "$(grep -c $'\r$' <<<"$formats")"

expect_equal "command tail split at blanks and tabs" \
    "$(printf 'argc=5\n[ZEMLAN]\n[ARGS]\n[one]\n[two]\n[three/X]')" "$(dos_output ARGS)"
expect_equal "ARGS status" 0 "$(dos_status ARGS)"
expect_equal "pc_exit(7) gives ERRORLEVEL 7" 7 "$(dos_status EXIT7)"
expect_equal "returning 200 gives ERRORLEVEL 200" 200 "$(dos_status RET200)"
expect_equal "returning 0 gives ERRORLEVEL 0" 0 "$(dos_status RET0)"

expect_equal "keys from standard input, extended key as 0" "61 1B 18 00 7A " "$(dos_output KEYS)"

vectors=$(dos_output VEC1)
expect_contains "Ctrl-C runs the handler" "break handler ran" "$(dos_output BRK23)"
expect_equal "Ctrl-C ends with status 1" 1 "$(dos_status BRK23)"
expect_equal "Ctrl-C: vectors restored" "$vectors" "$(dos_output VEC2)"
expect_contains "Ctrl-Break runs the handler at the next DOS call" "break handler ran" "$(dos_output BRK1B)"
expect_equal "Ctrl-Break ends with status 1" 1 "$(dos_status BRK1B)"
expect_equal "Ctrl-Break: vectors restored" "$vectors" "$(dos_output VEC3)"
expect_equal "a second break inside the handler is ignored" \
    "$(printf 'break handler started\nbreak handler finished')" "$(dos_output BRK2)"
expect_equal "second break: status 1" 1 "$(dos_status BRK2)"
expect_equal "second break: vectors restored" "$vectors" "$(dos_output VEC4)"
expect_equal "a divide error runs the break handler" \
    "$(printf 'Divide error!\nbreak handler ran')" "$(dos_output DIVIDE)"
expect_equal "divide error: status 1" 1 "$(dos_status DIVIDE)"
expect_equal "divide error: vectors restored" "$vectors" "$(dos_output VEC5)"
expect_equal "no divide error, no handler" "quotient 7" "$(dos_output DIVIDE1)"
expect_equal "a critical error is answered Fail" "critical error answer 3" "$(dos_output CRIT)"
if grep -q "after the break" <<<"$(dos_output BRK23)$(dos_output BRK1B)$(dos_output BRK2)"; then
    expect_equal "nothing runs after a break" "" "after the break"
fi
dos_finish
