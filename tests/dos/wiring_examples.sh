#!/usr/bin/env bash
# Every DOSBox configuration line that README.md and docs/wiring.md show,
# run exactly as written, with the Linux command shown beside it and in the
# order the text gives: the copy must be exact and both ends must exit 0.
#   wiring_examples.sh <dir with ZEMLAN.COM> <work dir> <linux zemlan> <source dir>
# Port 5000 is the one the documents name; the test holds it alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2
linux=$3
source_dir=$4
docs=("$source_dir/README.md" "$source_dir/docs/wiring.md")
if [ ! -x "$linux" ]; then
    echo "SKIP: no Linux zemlan at $linux"
    exit 77
fi
# The documents call it "zemlan".
mkdir -p "$work/bin"
ln -sf "$linux" "$work/bin/zemlan"
export PATH="$work/bin:$PATH"

# DOSBox line | who starts first | the Linux command | the DOS command
cases=(
    "serial1=nullmodem port:5000 usedtr:1|dos|ZEMLAN_COM1=tcp:127.0.0.1:5000 zemlan S1 REPORT.TXT|ZEMLAN R1 REPORT.TXT"
    "serial1=nullmodem port:5000 usedtr:1|dos|ZEMLAN_COM1=tcp:127.0.0.1:5000,baud=9600 zemlan S1 REPORT.TXT|ZEMLAN R1 REPORT.TXT"
    "serial1=nullmodem server:127.0.0.1 port:5000 usedtr:1|linux|ZEMLAN_COM1=listen:5000 zemlan S1 REPORT.TXT|ZEMLAN R1 REPORT.TXT"
)

# Each configuration line in the documents must be a case here, and each
# case's commands must stand in the documents as they are run.
while read -r documented; do
    found=no
    for entry in "${cases[@]}"; do
        [ "${entry%%|*}" = "$documented" ] && found=yes
    done
    expect_equal "documented line \"$documented\" is run below" yes "$found"
done < <(grep -ohE 'serial[1-4]=nullmodem[a-z0-9:. ]*[a-z0-9]' "${docs[@]}" | sort -u)
for entry in "${cases[@]}"; do
    IFS='|' read -r conf _ command dos_line <<<"$entry"
    for text in "$conf" "$command" "$dos_line"; do
        if grep -qF -- "$text" "${docs[@]}"; then
            expect_equal "\"$text\" stands in the documents" yes yes
        else
            expect_equal "\"$text\" stands in the documents" yes no
        fi
    done
done

listening() {
    ss -ltn 'sport = :5000' | grep -q LISTEN
}
wait_for_listener() {
    for _ in $(seq 1 150); do
        listening && return 0
        sleep 0.1
    done
    echo "nobody listens on port 5000"
    return 1
}

number=0
for entry in "${cases[@]}"; do
    IFS='|' read -r conf first command dos_line <<<"$entry"
    number=$((number + 1))
    echo "--- case $number: $conf / $command"
    for _ in $(seq 1 50); do listening || break; sleep 0.1; done
    linux_dir=$work/case$number/linux
    rm -rf "$linux_dir"
    mkdir -p "$linux_dir"
    head -c 6000 /dev/urandom >"$linux_dir/REPORT.TXT"
    dos_session "$work/case$number/dos"
    cp "$bin/ZEMLAN.COM" "$DOS_DIR/c/"
    dos_conf_line serial "$conf"
    dos_command RUN "$dos_line"
    run_linux() {
        (cd "$linux_dir" && exec timeout 200 bash -c "$command" </dev/null >"$linux_dir/stdout.txt" 2>"$linux_dir/stderr.txt")
    }
    if [ "$first" = dos ]; then
        dos_boot_background 240
        wait_for_listener
        run_linux
        linux_status=$?
    else
        run_linux &
        linux_pid=$!
        wait_for_listener
        dos_boot_background 240
        wait "$linux_pid"
        linux_status=$?
    fi
    wait "$DOS_PID"
    for log in "$DOS_DIR/c/ZEMLAN.ERR" "$linux_dir/ZEMLAN.ERR" "$linux_dir/stderr.txt"; do
        [ -s "$log" ] && { echo "--- $log"; tr -d '\r' <"$log"; }
    done
    expect_equal "case $number: zemlan's exit status" 0 "$linux_status"
    expect_equal "case $number: ZEMLAN.COM's ERRORLEVEL" 0 "$(dos_status RUN)"
    if cmp -s "$linux_dir/REPORT.TXT" "$(dos_file REPORT.TXT)"; then
        expect_equal "case $number: the copy is exact" same same
    else
        expect_equal "case $number: the copy is exact" same differs
    fi
done
dos_finish
