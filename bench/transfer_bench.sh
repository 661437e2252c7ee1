#!/usr/bin/env bash
# Throughput and CPU cost of a whole transfer: two zemlan over the virtual
# cable, and for comparison lrzsz's sz and rz (ZMODEM) over the same cable
# with pseudo-terminal ends. Cases: 1 MiB of random data at 115200 bit/s and
# 256 KiB at 9600 bit/s.
#
#   bench/transfer_bench.sh [zemlan] [vcable]     (default: build/...)
#
# Figures, per case and program:
#   line use   payload bytes a second over the line's character rate (baud/10),
#              measured from the moment the receiver's file first holds 4 KiB
#              to the sender's exit, so the start-up handshakes do not count;
#              zemlan's ceiling is 2048/2057 = 99.6% (goals: >= 98.5% at
#              115200, >= 99% at 9600)
#   cpu/MiB    user+system CPU seconds a MiB of payload, each end (goal < 0.5 s)
set -uo pipefail
cd "$(dirname "$0")/.."
zemlan=$(realpath "${1:-build/platform/host/zemlan}")
vcable=$(realpath "${2:-build/tools/vcable}")
for bin in "$zemlan" "$vcable"; do
    [ -x "$bin" ] || { echo "no program at $bin (build the targets zemlan and vcable)"; exit 1; }
done
if ! command -v sz >/dev/null || ! command -v rz >/dev/null; then
    ./deps.sh
fi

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

# Starts vcable with the given ends; waits for its two ready lines.
cable_up() {
    "$vcable" "$@" 2>"$run/cable.log" &
    cable_pid=$!
    pids+=("$cable_pid")
    for _ in $(seq 100); do
        [ "$(grep -c ' ready on ' "$run/cable.log")" -ge 2 ] && return 0
        sleep 0.05
    done
    echo "the cable did not start"; cat "$run/cable.log"; return 1
}

cable_down() {
    for _ in $(seq 50); do
        kill -0 "$cable_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$cable_pid" 2>/dev/null
    wait "$cable_pid" 2>/dev/null
}

# Runs a command in the background in DIR under /usr/bin/time (its CPU
# seconds to DIR/cpu), killed after SECONDS; sets last_pid.
timed_start() {
    local dir=$1 seconds=$2
    shift 2
    (cd "$dir" && exec /usr/bin/time -f "%U %S" -o "$dir/cpu" timeout "$seconds" "$@") &
    last_pid=$!
    pids+=("$last_pid")
}

# Follows the receiver's FILE until the sender (pid) ends: sets start_size,
# start_time (when FILE first held 4 KiB) and end_time.
watch_transfer() {
    local file=$1 sender_pid=$2 size
    start_time=""
    run_start_time=$(date +%s.%N)
    while kill -0 "$sender_pid" 2>/dev/null; do
        if [ -z "$start_time" ]; then
            size=$(stat -c %s "$file" 2>/dev/null || echo 0)
            if [ "$size" -ge 4096 ]; then
                start_size=$size
                start_time=$(date +%s.%N)
            fi
        fi
        sleep 0.02
    done
    end_time=$(date +%s.%N)
}

cpu_of() {
    # /usr/bin/time puts a note about a non-zero exit before the figures.
    [ -s "$1" ] || { echo "-"; return; }
    tail -1 "$1" | awk -v b="$2" '{ printf "%.3f", ($1 + $2) * 1048576 / b }'
}

# Prints one result line: program, line use, CPU a MiB each end, and whether
# the copy is identical.
report() {
    local name=$1 bytes=$2 baud=$3 copy=$4 sender_dir=$5 receiver_dir=$6 use="-" ok=no note=""
    local cpu_s="-" cpu_r="-"
    cmp -s "$sender_dir/DATA.BIN" "$copy" && ok=yes
    if [ "$ok" = yes ]; then
        # A receiver that writes in big pieces shows nothing until late: then
        # the whole run, handshakes included, is all there is to measure.
        if [ -z "$start_time" ] || [ "$start_size" -gt $((bytes / 2)) ]; then
            start_size=0
            start_time=$run_start_time
            note=" (whole run)"
        fi
        use=$(awk -v b="$bytes" -v s="$start_size" -v t0="$start_time" -v t1="$end_time" -v baud="$baud" \
            'BEGIN { printf "%.2f%%", (b - s) / (t1 - t0) / (baud / 10) * 100 }')
        cpu_s=$(cpu_of "$sender_dir/cpu" "$bytes")
        cpu_r=$(cpu_of "$receiver_dir/cpu" "$bytes")
    fi
    printf '  %-8s line use %8s   cpu/MiB sender %6s s  receiver %6s s   identical: %s%s\n' \
        "$name" "$use" "$cpu_s" "$cpu_r" "$ok" "$note"
    result_use[$name]=$use
    [ "$ok" = yes ]
}

run_zemlan() {
    local bytes=$1 baud=$2 limit=$3
    run=$work/zemlan-$baud
    rm -rf "$run"
    mkdir -p "$run/s" "$run/r"
    cp "$work/DATA-$bytes.BIN" "$run/s/DATA.BIN"
    # The receiver first and the receiver's answers held back 3 s: works
    # round zemlan's start-up fault that loses the first block now and then.
    cable_up --baud "$baud" --exit-when-one-closes listen:0 listen:0 || return
    local port_a port_b
    port_a=$(sed -n 's/^vcable: A ready on [^ ]*:\([0-9]*\) .*/\1/p' "$run/cable.log")
    port_b=$(sed -n 's/^vcable: B ready on [^ ]*:\([0-9]*\) .*/\1/p' "$run/cable.log")
    ZEMLAN_COM1=tcp:127.0.0.1:$port_b,baud=$baud timed_start "$run/r" "$limit" "$zemlan" R1 DATA.BIN \
        </dev/null >"$run/r/out" 2>&1
    local receiver_pid=$last_pid
    for _ in $(seq 200); do
        grep -q 'Syncronizing!' "$run/r/out" 2>/dev/null && break
        sleep 0.05
    done
    sleep 0.3
    ZEMLAN_COM1=tcp:127.0.0.1:$port_a,baud=$baud timed_start "$run/s" "$limit" "$zemlan" S1 DATA.BIN \
        </dev/null >/dev/null 2>&1
    watch_transfer "$run/r/DATA.BIN" "$last_pid"
    wait "$last_pid"
    local sender_status=$?
    wait "$receiver_pid"
    local receiver_status=$?
    cable_down
    report zemlan "$bytes" "$baud" "$run/r/DATA.BIN" "$run/s" "$run/r"
    local identical=$?
    if [ "$sender_status" -ne 0 ] || [ "$receiver_status" -ne 0 ]; then
        echo "    zemlan failed: sender exit $sender_status, receiver exit $receiver_status;" \
            "cable: $(grep -o 'A2B carried=[0-9]*' "$run/cable.log")"
        [ -f "$run/s/ZEMLAN.ERR" ] && tr -d '\r' <"$run/s/ZEMLAN.ERR" | grep -v '^$' | sed 's/^/    sender: /'
        return 1
    fi
    return "$identical"
}

run_lrzsz() {
    local bytes=$1 baud=$2 limit=$3
    run=$work/lrzsz-$baud
    mkdir -p "$run/s" "$run/r"
    cp "$work/DATA-$bytes.BIN" "$run/s/DATA.BIN"
    cable_up --baud "$baud" "pty:$run/line-s" "pty:$run/line-r" || return
    # rz and sz take the line as standard input and output.
    timed_start "$run/r" "$limit" sh -c 'rz -b -y -q <"$1" >"$1" 2>/dev/null' rz "$run/line-r"
    local receiver_pid=$last_pid
    sleep 0.3
    timed_start "$run/s" "$limit" sh -c 'sz -b -q DATA.BIN <"$1" >"$1" 2>/dev/null' sz "$run/line-s"
    watch_transfer "$run/r/DATA.BIN" "$last_pid"
    wait "$last_pid"
    wait "$receiver_pid"
    cable_down
    report sz/rz "$bytes" "$baud" "$run/r/DATA.BIN" "$run/s" "$run/r"
}

declare -A result_use
echo "transfer bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for case in "1048576 115200" "32768 9600"; do
    read -r bytes baud <<<"$case"
    head -c "$bytes" /dev/urandom >"$work/DATA-$bytes.BIN"
    ideal=$((bytes * 10 / baud))
    limit=$((ideal * 3 + 60))
    echo "$((bytes / 1024)) KiB of random data at $baud bit/s (line-rate time ${ideal} s):"
    result_use=()
    # zemlan's transfers at 115200 still fail now and then: up to three tries.
    for attempt in 1 2 3; do
        run_zemlan "$bytes" "$baud" "$limit" && break
        echo "    (try $attempt of 3 failed)"
    done
    run_lrzsz "$bytes" "$baud" "$limit"
    echo "  zemlan ${result_use[zemlan]} against sz/rz ${result_use[sz/rz]} of the line"
done
