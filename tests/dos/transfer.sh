#!/usr/bin/env bash
# One file from ZEMLAN.COM to ZEMLAN.COM in two DOSBoxes joined by a null
# modem over loopback TCP, both ports set to 115200 by SETBAUD.
#   transfer.sh <dir with the .COMs> <work dir> <bytes> [receiver=/OPTS] [sender=/OPTS] [cancel=ESC|CTRLX]
# With a key (fed to the sender's standard input) the transfer is expected to
# be cancelled: both ends fail and no file is left; otherwise the copy must
# be exact and both ends must exit 0. Either way each end must leave its PC
# as it found it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
dos_require_dosbox
bin=$1
work=$2
bytes=$3
receiver_options=
sender_options=
cancel_key=
for setting in "${@:4}"; do
    case $setting in
        receiver=*) receiver_options=${setting#*=} ;;
        sender=*) sender_options=${setting#*=} ;;
        cancel=*) cancel_key=${setting#*=} ;;
        *) echo "transfer.sh: unknown setting $setting" >&2; exit 2 ;;
    esac
done

mkdir -p "$work"
sender_keys=
case $cancel_key in
    ESC) printf '\033' >"$work/keys.in" ;;
    CTRLX) printf '\030' >"$work/keys.in" ;;
esac
[ -n "$cancel_key" ] && sender_keys=$work/keys.in
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# rxdelay lets a receiver busy on its screen or disk lose nothing; usedtr
# gives both ends a carrier and raw bytes.
line="rxdelay:5000 txdelay:0 usedtr:1"

# The receiving DOSBox listens; it starts first because the other tries once.
dos_session "$work/receiver"
cp "$bin/ZEMLAN.COM" "$bin/SETBAUD.COM" "$bin/PCTEST.COM" "$DOS_DIR/c/"
dos_conf_line serial "serial1=nullmodem port:$port $line"
dos_command SETBAUD "SETBAUD 1 115200"
dos_around_command RECEIVE "ZEMLAN R1 COPY.BIN $receiver_options"
dos_boot_background 300
receiver_pid=$DOS_PID
receiver_dir=$DOS_DIR
sleep 1

dos_session "$work/sender"
cp "$bin/ZEMLAN.COM" "$bin/SETBAUD.COM" "$bin/PCTEST.COM" "$DOS_DIR/c/"
head -c "$bytes" /dev/urandom >"$DOS_DIR/c/FILE.BIN"
dos_conf_line serial "serial1=nullmodem server:127.0.0.1 port:$port $line"
dos_command SETBAUD "SETBAUD 1 115200"
dos_around_command SEND "ZEMLAN S1 FILE.BIN $sender_options" "$sender_keys"
started=$(date +%s%N)
dos_boot_background 300
sender_pid=$DOS_PID
sender_dir=$DOS_DIR
wait "$sender_pid"
wait "$receiver_pid"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "$bytes bytes: both DOSBoxes done after $elapsed_ms ms"

DOS_DIR=$sender_dir
send_status=$(dos_status SEND)
send_output=$(dos_output SEND)
DOS_DIR=$receiver_dir
receive_status=$(dos_status RECEIVE)
copy=$(dos_file COPY.BIN)
for log in "$sender_dir/c/ZEMLAN.LOG" "$receiver_dir/c/ZEMLAN.LOG" "$sender_dir/c/ZEMLAN.ERR" "$receiver_dir/c/ZEMLAN.ERR"; do
    [ -e "$log" ] && { echo "--- $log"; tr -d '\r' <"$log"; }
done

if [ -z "$sender_keys" ]; then
    expect_equal "sender's ERRORLEVEL" 0 "$send_status"
    expect_equal "receiver's ERRORLEVEL" 0 "$receive_status"
    if cmp "$sender_dir/c/FILE.BIN" "$copy"; then
        expect_equal "the copy is exact" same same
    else
        expect_equal "the copy is exact" "$bytes bytes" "$(stat -c %s "$copy" 2>/dev/null || echo no) bytes"
    fi
else
    expect_equal "sender's ERRORLEVEL after the cancel" 1 "$send_status"
    expect_equal "receiver's ERRORLEVEL after the cancel" 1 "$receive_status"
    expect_equal "no partial copy is left" "" "$(find "$receiver_dir/c" -iname COPY.BIN)"
fi
DOS_DIR=$sender_dir
expect_pc_restored "the sender"
DOS_DIR=$receiver_dir
expect_pc_restored "the receiver"
echo "$send_output" | head -5
dos_finish
