#!/usr/bin/env bash
# Takes a picture of ZEMLAN.COM's status window in the middle of a transfer:
# two DOSBoxes on a null modem as in transfer.sh, the receiving one drawn on
# a virtual X display (Xvfb), its own screenshot key (Ctrl-F5) pressed with
# xdotool. Not a test; run by hand to refresh the picture in docs/.
#   status_screenshot.sh <dir with the .COMs> <work dir> <picture.png> [seconds into the transfer]
# Needs the Debian packages dosbox, xvfb and xdotool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/dosbox.sh"
bin=$1
work=$2
picture=$3
delay=${4:-10}
for tool in dosbox Xvfb xdotool; do
    command -v $tool >/dev/null || { echo "status_screenshot.sh: $tool is not installed"; exit 1; }
done

# Xvfb picks a free display number and writes it to the file given.
mkdir -p "$work"
rm -f "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
display=:$(head -n 1 "$work/display")

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
line="rxdelay:5000 txdelay:0 usedtr:1"
rm -rf "$work/capture"
mkdir -p "$work/capture"

dos_session "$work/receiver"
cp "$bin/ZEMLAN.COM" "$bin/SETBAUD.COM" "$DOS_DIR/c/"
dos_conf_line serial "serial1=nullmodem port:$port $line"
dos_conf_line dosbox "captures=$work/capture"
dos_command SETBAUD "SETBAUD 1 115200"
dos_command RECEIVE "ZEMLAN R1 COPY.BIN"
DISPLAY=$display DOS_SDL_VIDEO=x11 dos_boot_background 120
receiver_pid=$DOS_PID
sleep 1

dos_session "$work/sender"
cp "$bin/ZEMLAN.COM" "$bin/SETBAUD.COM" "$DOS_DIR/c/"
head -c 300001 /dev/urandom >"$DOS_DIR/c/FILE.BIN"
dos_conf_line serial "serial1=nullmodem server:127.0.0.1 port:$port $line"
dos_command SETBAUD "SETBAUD 1 115200"
dos_command SEND "ZEMLAN S1 FILE.BIN"
dos_boot_background 120
sender_pid=$DOS_PID

sleep "$delay"
window=
for _ in $(seq 1 50); do
    window=$(DISPLAY=$display xdotool search --name DOSBox 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no DOSBox window on $display"; exit 1; }
DISPLAY=$display xdotool windowfocus "$window"
sleep 0.3
DISPLAY=$display xdotool key ctrl+F5
sleep 1
wait "$sender_pid" "$receiver_pid" || true
shot=$(find "$work/capture" -name '*.png' | head -n 1)
[ -n "$shot" ] || { echo "no screenshot was taken"; exit 1; }
cp "$shot" "$picture"
echo "status window saved to $picture"
