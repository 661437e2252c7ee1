#!/usr/bin/env bash
# zemlan against ZMODEM (lrzsz's sz and rz), side by side in one run, over
#   pty  the virtual cable (vcable) with pseudo-terminal ends, each set to the
#        line speed by stty before its program opens it (zemlan with no
#        ,baud: the device's speed is the line's);
#   tcp  the virtual cable over loopback TCP (zemlan with ,baud=N; sz and rz
#        with the socket as standard input and output, sz with a 4 KiB
#        window: unacknowledged data in the socket buffers would otherwise
#        outlast its time-out at 9600);
# at 115200 bit/s (1 MiB of random data, and 64 KiB) and 9600 bit/s (64 KiB),
# both ends of each transfer started at the same moment. Then what
# a waiting zemlan costs, and ZEMLAN.COM's own average (CPSAve) to another
# ZEMLAN.COM in two DOSBoxes at 115200.
#
#   bench/transfer_bench.sh [--zemlan PATH] [--vcable PATH] [--dos DIR]
#                           [--only zemlan|sz/rz|idle|dos]... [--lines "pty tcp"]
#                           [--fast-bytes N] [--slow-bytes N] [--dos-bytes N]
#                           [--idle-seconds N]
#   defaults: build/platform/host/zemlan, build/tools/vcable, build/dos
#   (and build/bench/measured_run, which measures each end)
#
# Figures, per case and program:
#   line use    payload over (the line's character rate x the time from the
#               first byte on the line to the last, either direction, as the
#               cable saw them): handshakes and answers included. zemlan's
#               ceiling is 2048/2057 = 99.6%.
#   cpu s/MiB   user+system CPU a MiB of payload, sender / receiver
#   peak MB     peak resident memory, sender / receiver
#   turnaround  median gap between the last byte delivered one way and the
#               first byte of the answer, in ms, sender's / receiver's
#               (stop-and-wait pays both at every block)
# Goals: line use >= 98% at 115200 and >= 98.5% at 9600, ahead of ZMODEM;
# cpu <= 0.2 s/MiB each end; a waiting zemlan < 0.1% of a core.
set -uo pipefail
cd "$(dirname "$0")/.."

zemlan=build/platform/host/zemlan
vcable=build/tools/vcable
measured_run=build/bench/measured_run
dos_bin=build/dos
only=()
lines="pty tcp"
fast_bytes=1048576
slow_bytes=65536
dos_bytes=262144
idle_seconds=5
while [ $# -gt 0 ]; do
    case $1 in
        --zemlan) zemlan=$2; shift 2 ;;
        --vcable) vcable=$2; shift 2 ;;
        --dos) dos_bin=$2; shift 2 ;;
        --only) only+=("$2"); shift 2 ;;
        --lines) lines=$2; shift 2 ;;
        --fast-bytes) fast_bytes=$2; shift 2 ;;
        --slow-bytes) slow_bytes=$2; shift 2 ;;
        --dos-bytes) dos_bytes=$2; shift 2 ;;
        --idle-seconds) idle_seconds=$2; shift 2 ;;
        *) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    esac
done
zemlan=$(realpath "$zemlan")
vcable=$(realpath "$vcable")
measured_run=$(realpath "$measured_run")
for bin in "$zemlan" "$vcable" "$measured_run"; do
    [ -x "$bin" ] || { echo "no program at $bin (build the targets zemlan, vcable and measured_run)"; exit 1; }
done
if ! command -v sz >/dev/null || ! command -v rz >/dev/null; then
    ./deps.sh
fi
wanted() {
    [ ${#only[@]} -eq 0 ] && return 0
    local o
    for o in "${only[@]}"; do [ "$o" = "$1" ] && return 0; done
    return 1
}

work=$(mktemp -d /tmp/zemlan-bench.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source tools/vcable_start.sh
# Starts vcable with the given ends; waits for its two ready lines.
cable_up() {
    vcable_start "$run/cable.log" "$vcable" "$@" 2>&1 || return
    cable_pid=$VCABLE_PID
    pids+=("$cable_pid")
}

cable_down() {
    for _ in $(seq 50); do
        kill -0 "$cable_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$cable_pid" 2>/dev/null
    wait "$cable_pid" 2>/dev/null
}

# Runs a command in the background in DIR, measured by measured_run (its
# own CPU seconds and peak memory to DIR/time: no wrapper's start-up is
# counted, some 2.5 ms a run, 0.04 s a MiB at 64 KiB), killed
# after LIMIT seconds; sets last_pid.
timed_start() {
    local dir=$1 limit=$2
    shift 2
    (cd "$dir" && exec "$measured_run" "$dir/time" "$limit" "$@") &
    last_pid=$!
    pids+=("$last_pid")
}

# One end of a transfer: PROGRAM LINE ROLE (send|receive) WHERE (a pty link
# or a TCP port) BAUD LIMIT, in $run/s or $run/r.
start_end() {
    local program=$1 line=$2 role=$3 where=$4 baud=$5 limit=$6 dir
    [ "$role" = send ] && dir=$run/s || dir=$run/r
    if [ "$line" = pty ]; then
        stty -F "$where" "$baud"
    fi
    case $program/$line in
        zemlan/pty)
            ZEMLAN_COM1=$where timed_start "$dir" "$limit" "$zemlan" \
                "$([ "$role" = send ] && echo S1 || echo R1)" DATA.BIN </dev/null >"$dir/out" 2>&1 ;;
        zemlan/tcp)
            ZEMLAN_COM1=tcp:127.0.0.1:$where,baud=$baud timed_start "$dir" "$limit" "$zemlan" \
                "$([ "$role" = send ] && echo S1 || echo R1)" DATA.BIN </dev/null >"$dir/out" 2>&1 ;;
        sz/rz/pty)
            if [ "$role" = send ]; then
                timed_start "$dir" "$limit" sh -c 'exec sz -b -q DATA.BIN <>"$1" >&0 2>/dev/null' sz "$where"
            else
                timed_start "$dir" "$limit" sh -c 'exec rz -b -y -q <>"$1" >&0 2>/dev/null' rz "$where"
            fi ;;
        sz/rz/tcp)
            if [ "$role" = send ]; then
                timed_start "$dir" "$limit" bash -c \
                    'exec 0<>/dev/tcp/127.0.0.1/$1 1>&0 2>/dev/null; exec sz -b -q -w 4096 DATA.BIN' sz "$where"
            else
                timed_start "$dir" "$limit" bash -c \
                    'exec 0<>/dev/tcp/127.0.0.1/$1 1>&0 2>/dev/null; exec rz -b -y -q' rz "$where"
            fi ;;
    esac
}

# One field of a direction's summary line in the cable's log.
cable_field() {
    grep "^vcable: $1 carried=" "$run/cable.log" | tail -1 | grep -o " $2=[^ ]*" | cut -d= -f2 | tr -d s
}

# time file -> "cpu_s_per_MiB peak_MB"
cost_of() {
    [ -s "$1" ] || { echo "- -"; return; }
    tail -1 "$1" | awk -v b="$2" '{ printf "%.3f %.1f", ($1 + $2) * 1048576 / b, $3 / 1024 }'
}

declare -A use cpu_s cpu_r
run_case() {
    local program=$1 line=$2 baud=$3 bytes=$4
    local ideal=$((bytes * 10 / baud)) key="$program/$line/$baud/$bytes"
    local limit=$((ideal * 3 + 60))
    run=$work/$(echo "$key" | tr / -)
    rm -rf "$run"
    mkdir -p "$run/s" "$run/r"
    cp "$work/DATA-$bytes.BIN" "$run/s/DATA.BIN"
    local where_s where_r
    if [ "$line" = pty ]; then
        cable_up --baud "$baud" --exit-when-one-closes "pty:$run/line-s" "pty:$run/line-r" || return
        where_s=$run/line-s
        where_r=$run/line-r
    else
        cable_up --baud "$baud" --exit-when-one-closes listen:0 listen:0 || return
        where_s=$VCABLE_PORT_A
        where_r=$VCABLE_PORT_B
    fi
    # Both ends start together, as a script at each end would: the line is
    # counted from its first byte, so what one end does before the other is
    # there (zemlan's receiver repeats its ENQ pair every 1.8 s while it
    # waits) would measure the user, not the protocol.
    start_end "$program" "$line" receive "$where_r" "$baud" "$limit"
    local receiver_pid=$last_pid
    start_end "$program" "$line" send "$where_s" "$baud" "$limit"
    local sender_pid=$last_pid
    wait "$sender_pid"
    local sender_status=$?
    wait "$receiver_pid"
    local receiver_status=$?
    cable_down
    local ok=no row
    cmp -s "$run/s/DATA.BIN" "$run/r/DATA.BIN" && [ "$sender_status" -eq 0 ] &&
        [ "$receiver_status" -eq 0 ] && ok=yes
    local first last
    first=$(printf '%s\n' "$(cable_field A2B first)" "$(cable_field B2A first)" | grep -v '^0\.000000$' | sort -g | head -1)
    last=$(printf '%s\n' "$(cable_field A2B last)" "$(cable_field B2A last)" | sort -g | tail -1)
    # A run that did not finish is counted by what it carried, marked ~.
    local carried=$bytes mark=""
    if [ "$ok" != yes ]; then
        carried=$(cable_field A2B carried)
        mark="~"
        [ "${carried:-0}" -gt 0 ] || carried=1
    fi
    read -r s_cpu s_mem <<<"$(cost_of "$run/s/time" "$carried")"
    read -r r_cpu r_mem <<<"$(cost_of "$run/r/time" "$carried")"
    # Turnarounds: the sender's are its answers (A2B), the receiver's B2A.
    local ta_s ta_r
    ta_s=$(cable_field A2B turnaround_ms | cut -d/ -f1)
    ta_r=$(cable_field B2A turnaround_ms | cut -d/ -f1)
    local line_use="-"
    if [ -n "$first" ] && [ -n "$last" ]; then
        line_use=$(awk -v b="$carried" -v t0="$first" -v t1="$last" -v baud="$baud" -v m="$mark" \
            'BEGIN { if (t1 > t0) printf "%s%.2f%%", m, b / (t1 - t0) / (baud / 10) * 100; else printf "-" }')
    fi
    if [ "$ok" = yes ]; then
        use[$key]=$line_use
        cpu_s[$key]=$s_cpu
        cpu_r[$key]=$r_cpu
    fi
    printf '  %-7s %-4s %8s   %6s / %-6s  %6s / %-6s  %6s / %-6s  %s\n' "$program" "$line" \
        "$line_use" "$s_cpu" "$r_cpu" "$s_mem" "$r_mem" "${ta_s:--}" "${ta_r:--}" \
        "$([ "$ok" = yes ] && echo ok || echo "FAILED (exit $sender_status/$receiver_status)")"
    if [ "$ok" != yes ]; then
        for f in "$run/s/ZEMLAN.ERR" "$run/r/ZEMLAN.ERR" "$run/s/out" "$run/r/out"; do
            [ -s "$f" ] && tr -d '\r' <"$f" | grep -v '^$' | tail -3 | sed "s|^|    $(basename "$(dirname "$f")")/$(basename "$f"): |"
        done
    fi
}

# A waiting zemlan: ROLE (R1 or S1) on LINE whose far end is open and silent.
# Prints the share of one core it takes, from the scheduler's own count.
idle_case() {
    local line=$1 role=$2
    run=$work/idle-$line-$role
    mkdir -p "$run"
    [ "$role" = S1 ] && head -c 4096 /dev/urandom >"$run/IDLE.DAT"  # what a sender offers
    local target
    if [ "$line" = tcp ]; then
        local port
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        python3 - "$port" >"$run/peer" <<'PEER' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
time.sleep(3600)
PEER
        pids+=("$!")
        target="tcp:127.0.0.1:$port,baud=115200"
    else
        python3 - >"$run/peer" <<'PEER' &
import os, pty, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(3600)
PEER
        pids+=("$!")
    fi
    local peer_pid=$!
    for _ in $(seq 100); do
        [ -s "$run/peer" ] && break
        sleep 0.05
    done
    if [ "$line" = pty ]; then
        target=$(head -1 "$run/peer")
        stty -F "$target" 115200
    fi
    (cd "$run" && ZEMLAN_COM1=$target exec "$zemlan" "$role" IDLE.DAT </dev/null >/dev/null 2>&1) &
    local program=$!
    pids+=("$program")
    sleep 1.5  # past the start-up and the port's settling wait
    local before after
    before=$(cut -d' ' -f1 "/proc/$program/schedstat")
    sleep "$idle_seconds"
    after=$(cut -d' ' -f1 "/proc/$program/schedstat")
    kill -TERM "$program" "$peer_pid" 2>/dev/null
    wait "$program" "$peer_pid" 2>/dev/null
    awk -v ns=$((after - before)) -v s="$idle_seconds" -v what="$line $role" 'BEGIN {
        printf "  waiting zemlan, %-7s %6.3f%% of a core (%.1f ms of CPU in %d s)\n",
            what, ns / 1e7 / s, ns / 1e6, s }'
}

echo "transfer bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "zemlan: $zemlan ($(git -C "$(dirname "$zemlan")" log -1 --format=%h 2>/dev/null))"
programs=()
wanted zemlan && programs+=(zemlan)
wanted sz/rz && programs+=(sz/rz)
if [ ${#programs[@]} -gt 0 ]; then
    # The small file at 115200 too: a MiB at 9600 is compared with the same
    # file at 115200, so a run's fixed costs (start, settling waits, the
    # handshake) weigh the same on both sides.
    cases=("115200 $fast_bytes")
    [ "$slow_bytes" != "$fast_bytes" ] && cases+=("115200 $slow_bytes")
    cases+=("9600 $slow_bytes")
    for case in "${cases[@]}"; do
        read -r baud bytes <<<"$case"
        head -c "$bytes" /dev/urandom >"$work/DATA-$bytes.BIN"
        echo
        echo "$((bytes / 1024)) KiB of random data at $baud bit/s (line-rate time $((bytes * 10 / baud)) s):"
        printf '  %-7s %-4s %8s   %-15s  %-15s  %-15s\n' program line "line use" \
            "cpu s/MiB s / r" "peak MB s / r" "turnaround ms"
        for line in $lines; do
            for program in "${programs[@]}"; do
                run_case "$program" "$line" "$baud" "$bytes"
            done
        done
        if [ ${#programs[@]} -eq 2 ]; then
            for line in $lines; do
                key=$baud/$bytes
                awk -v z="${use[zemlan/$line/$key]:-}" -v m="${use[sz/rz/$line/$key]:-}" \
                    -v zs="${cpu_s[zemlan/$line/$key]:-}" -v zr="${cpu_r[zemlan/$line/$key]:-}" \
                    -v ms="${cpu_s[sz/rz/$line/$key]:-}" -v mr="${cpu_r[sz/rz/$line/$key]:-}" \
                    -v line="$line" 'function r(a, b) { return a != "" && b + 0 > 0 ? sprintf("%.3f", a / b) : "-" }
                    BEGIN { printf "  %s: zemlan/ZMODEM line use %s, cpu sender %s, receiver %s\n",
                        line, r(z, m), r(zs, ms), r(zr, mr) }'
            done
        fi
    done
fi

if wanted zemlan; then
    echo
    echo "zemlan's CPU a MiB at 9600 over that at 115200, $((slow_bytes / 1024)) KiB each:"
    for line in $lines; do
        awk -v fs="${cpu_s[zemlan/$line/115200/$slow_bytes]:-}" -v fr="${cpu_r[zemlan/$line/115200/$slow_bytes]:-}" \
            -v ss="${cpu_s[zemlan/$line/9600/$slow_bytes]:-}" -v sr="${cpu_r[zemlan/$line/9600/$slow_bytes]:-}" \
            -v line="$line" 'function r(a, b) { return a != "" && b + 0 > 0 ? sprintf("%.3f", a / b) : "-" }
            BEGIN { printf "  %s: sender %s, receiver %s\n", line, r(ss, fs), r(sr, fr) }'
    done
fi

if wanted idle; then
    echo
    echo "A waiting zemlan (far end open and silent, ${idle_seconds} s):"
    for line in $lines; do
        idle_case "$line" R1
        idle_case "$line" S1
    done
fi

if wanted dos; then
    echo
    if ! command -v dosbox >/dev/null || [ ! -f "$dos_bin/ZEMLAN.COM" ]; then
        echo "ZEMLAN.COM in DOSBox: skipped (no dosbox or no $dos_bin/ZEMLAN.COM)"
    else
        out=$(bash tests/dos/transfer.sh "$(realpath "$dos_bin")" "$work/dos" "$dos_bytes" 2>&1)
        echo "ZEMLAN.COM to ZEMLAN.COM in two DOSBoxes, $((dos_bytes / 1024)) KiB at 115200:"
        # The sender's log line: FILE.BIN BYTES= N  CPSAve = C
        echo "$out" | grep '^FILE.BIN BYTES=.*CPSAve' | awk '{ cps = $NF
            printf "  sender CPSAve %s chars/s = %.2f%% of the line\n", cps, cps / 115.2 }'
        echo "$out" | grep -q 'all checks passed' || echo "$out" | tail -5 | sed 's/^/  /'
    fi
fi
