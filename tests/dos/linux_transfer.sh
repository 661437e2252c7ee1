#!/usr/bin/env bash
# One file between the Linux zemlan and ZEMLAN.COM in DOSBox, over loopback
# TCP in raw framing (DOSBox's null modem with usedtr:1), both at 115200.
#   linux_transfer.sh <dir with the .COMs> <work dir> <linux zemlan> <to-dos|to-linux> <bytes> [dos=/OPTS] [linux=/OPTS]
# The copy must be exact, both ends must exit 0, and ZEMLAN.COM must leave
# the PC as it found it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2
linux=$3
direction=$4
bytes=$5
dos_options=
linux_options=
for setting in "${@:6}"; do
    case $setting in
        dos=*) dos_options=${setting#*=} ;;
        linux=*) linux_options=${setting#*=} ;;
        *) echo "linux_transfer.sh: unknown setting $setting" >&2; exit 2 ;;
    esac
done
if [ ! -x "$linux" ]; then
    echo "SKIP: no Linux zemlan at $linux"
    exit 77
fi

mkdir -p "$work/linux"
rm -f "$work/linux/"*
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
line="rxdelay:5000 txdelay:0 usedtr:1"

# Waits until something listens on the port, without connecting to it: each
# end accepts one peer only.
wait_for_listener() {
    for _ in $(seq 1 100); do
        ss -ltn "sport = :$port" | grep -q LISTEN && return 0
        sleep 0.1
    done
    echo "nobody listens on port $port"
    return 1
}

dos_session "$work/dos"
cp "$bin/ZEMLAN.COM" "$bin/SETBAUD.COM" "$bin/PCTEST.COM" "$DOS_DIR/c/"
dos_command SETBAUD "SETBAUD 1 115200"
started=$(date +%s%N)
if [ "$direction" = to-dos ]; then
    head -c "$bytes" /dev/urandom >"$work/linux/FILE.BIN"
    dos_conf_line serial "serial1=nullmodem port:$port $line"
    dos_around_command RUN "ZEMLAN R1 FILE.BIN $dos_options"
    dos_boot_background 300
    wait_for_listener || exit 1
    (cd "$work/linux" && ZEMLAN_COM1="tcp:127.0.0.1:$port,baud=115200" \
        timeout 300 "$linux" S1 FILE.BIN $linux_options </dev/null >"$work/linux/stdout.txt" 2>"$work/linux/stderr.txt")
    linux_status=$?
    wait "$DOS_PID"
    original=$work/linux/FILE.BIN
    copy=$(dos_file FILE.BIN)
else
    head -c "$bytes" /dev/urandom >"$DOS_DIR/c/FILE.BIN"
    dos_conf_line serial "serial1=nullmodem server:127.0.0.1 port:$port $line"
    dos_around_command RUN "ZEMLAN S1 FILE.BIN $dos_options"
    (cd "$work/linux" && ZEMLAN_COM1="listen:127.0.0.1:$port,baud=115200" \
        exec timeout 300 "$linux" R1 FILE.BIN $linux_options </dev/null >"$work/linux/stdout.txt" 2>"$work/linux/stderr.txt") &
    linux_pid=$!
    wait_for_listener || { kill "$linux_pid"; exit 1; }
    dos_boot_background 300
    wait "$linux_pid"
    linux_status=$?
    wait "$DOS_PID"
    original=$(dos_file FILE.BIN)
    copy=$work/linux/FILE.BIN
fi
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "$bytes bytes $direction: both ends done after $elapsed_ms ms"
for log in "$DOS_DIR/c/ZEMLAN.LOG" "$DOS_DIR/c/ZEMLAN.ERR" "$work/linux/ZEMLAN.LOG" "$work/linux/ZEMLAN.ERR" "$work/linux/stderr.txt"; do
    [ -s "$log" ] && { echo "--- $log"; tr -d '\r' <"$log"; }
done

expect_pc_restored "ZEMLAN.COM"
expect_equal "Linux zemlan's exit status" 0 "$linux_status"
expect_equal "ZEMLAN.COM's ERRORLEVEL" 0 "$(dos_status RUN)"
if cmp "$original" "$copy"; then
    expect_equal "the copy is exact" same same
else
    expect_equal "the copy is exact" "$bytes bytes" "$(stat -c %s "$copy" 2>/dev/null || echo no) bytes"
fi
dos_finish
