#!/usr/bin/env bash
# Sends a sample file between two zemlan over the virtual null-modem cable,
# on this machine, in under a minute:
#
#   vcable (115200 bit/s) joins two loopback ports;
#   "zemlan R1 SAMPLE.TXT" receives in the background (output to a file);
#   "zemlan S1 SAMPLE.TXT" sends in the foreground, its status window live on
#   this terminal (ESC or Ctrl-X cancels);
#   then the copy is compared and both ends' exit status and logs are shown.
#
# Installs missing Debian packages (deps.sh) and builds zemlan and vcable in
# ./build first; with ZEMLAN_DEMO_BUILD=DIR it uses the ones already built
# in DIR instead (the tests run it so). Everything it starts is stopped when
# it ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")"
repo=$(pwd)
baud=115200

if [ -n "${ZEMLAN_DEMO_BUILD:-}" ]; then
    build=$(realpath "$ZEMLAN_DEMO_BUILD")
else
    ./deps.sh
    echo "== building zemlan and vcable in build/ (a minute or two the first time)"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)" --target zemlan vcable >/dev/null
    build=$repo/build
fi
zemlan=$build/platform/host/zemlan
vcable=$build/tools/vcable

work=$(mktemp -d /tmp/zemlan-demo.XXXXXX)
mkdir "$work/sender" "$work/receiver"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The sample: numbered lines of readable text, about 200 KB, the same every
# time, so the transfer takes about 20 s at 115200 bit/s.
sample=$work/sender/SAMPLE.TXT
awk 'BEGIN {
    for (i = 1; i <= 2600; i++)
        printf "%05d  The quick brown fox jumps over the lazy dog; ZEMLAN line %05d.\r\n", i, i
}' >"$sample"

# The cable: two listening ends on loopback ports the kernel picks.
# When one end hangs up the cable closes the other, so a receiver left
# waiting by a sender that gave up sees its carrier go and stops.
source tools/vcable_start.sh
vcable_start "$work/cable.log" "$vcable" --baud "$baud" --exit-when-one-closes listen:0 listen:0
pids+=("$VCABLE_PID")
port_a=$VCABLE_PORT_A
port_b=$VCABLE_PORT_B
echo "== cable at $baud bit/s: sender on 127.0.0.1:$port_a, receiver on 127.0.0.1:$port_b"

# The receiver first, in its own directory, with no keyboard.
(cd "$work/receiver" &&
    ZEMLAN_COM1=tcp:127.0.0.1:$port_b,baud=$baud exec "$zemlan" R1 SAMPLE.TXT \
        </dev/null >"$work/receiver.out" 2>&1) &
receiver_pid=$!
pids+=("$receiver_pid")
# The receiver must be synchronising before the sender starts.
for _ in $(seq 200); do
    grep -q 'Syncronizing!' "$work/receiver.out" && break
    sleep 0.05
done
sleep 0.3

echo "== sending SAMPLE.TXT ($(stat -c %s "$sample") bytes)"
set +e
(cd "$work/sender" && ZEMLAN_COM1=tcp:127.0.0.1:$port_a,baud=$baud exec "$zemlan" S1 SAMPLE.TXT)
sender_status=$?
# The receiver ends moments after the sender; give it a little longer.
for _ in $(seq 100); do
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
done
kill "$receiver_pid" 2>/dev/null
wait "$receiver_pid"
receiver_status=$?
# The cable reports once both ends have gone.
for _ in $(seq 60); do
    kill -0 "$VCABLE_PID" 2>/dev/null || break
    sleep 0.05
done
set -e

echo
echo "== sender exit status:   $sender_status"
echo "== receiver exit status: $receiver_status"
if cmp -s "$sample" "$work/receiver/SAMPLE.TXT"; then
    echo "== the received SAMPLE.TXT is identical to the one sent"
    result=0
else
    echo "== the received SAMPLE.TXT is NOT identical (or missing)"
    result=1
fi
for side in sender receiver; do
    for log in ZEMLAN.LOG ZEMLAN.ERR; do
        if [ -f "$work/$side/$log" ]; then
            echo "== $side's $log:"
            tr -d '\r' <"$work/$side/$log" | grep -v '^$' | sed 's/^/   /'
        fi
    done
done
echo "== the cable (A2B: sender to receiver, B2A: the answers):"
grep -E ' (A2B|B2A) carried=' "$work/cable.log" |
    sed -E 's/^vcable: (A2B|B2A) carried=([0-9]+).* elapsed=([0-9.]+s) rate=(.*)$/   \1: \2 bytes in \3 (\4)/'
[ "$sender_status" -eq 0 ] && [ "$receiver_status" -eq 0 ] && exit "$result"
exit 1
