# Two zemlan processes joined by vcable on loopback, in real time. Sourced by
# the end-to-end test scripts, which are called as
#   SCRIPT <zemlan> <vcable> <work dir> [case arguments...]
#
#   e2e_init "$@"                 checks the binaries, makes a fresh work dir
#                                 with sender/ and receiver/ scratch dirs;
#                                 the case arguments land in E2E_ARGS
#   cable_start ARGS...           starts vcable with ARGS and two listen:0
#                                 ends (FRAMING, default raw) through
#                                 tools/vcable_start.sh; sets PORT_A and PORT_B
#   pair_start SUFFIX SECONDS SENDER_KEYS RECEIVER_KEYS FILE [OPTIONS]
#                                 starts "zemlan R1 FILE [OPTIONS]" in receiver/,
#                                 then "zemlan S1 FILE [OPTIONS]" in sender/, each wired to
#                                 its cable end with SUFFIX (",baud=115200"),
#                                 keys from the given file (/dev/null: none)
#                                 and killed after SECONDS
#   pair_wait                     waits for both and then the cable
#   wait_for_stored BYTES FILE    waits until receiver/FILE holds BYTES or more
#   FSIZE_sender, FSIZE_receiver  when set, that end's file size limit (KiB)
#   random_file PATH BYTES        writes BYTES random bytes
#   status_of NAME                exit status of NAME's zemlan
#   cable_count DIR FIGURE        a figure of the cable's closing report
#   expect_eq / expect_contains / expect_lacks / expect_same_file /
#   expect_no_file                record a failure with a message and go on
#   e2e_finish                    prints the evidence on failure, exits 0 or 1
#
# End A is the sender's, end B the receiver's: A2B is the data direction and
# B2A the answers. Every process started here is stopped on any exit.
#
# Both programs run on the strict virtual PC: the timer and keyboard
# interrupts, interrupt latency, a 300 us interrupts-off stretch once a
# second, and a UART that overruns when the PC could not empty it in time.

set -uo pipefail
export ZEMLAN_STRICT_PC=${ZEMLAN_STRICT_PC:-1}
# shellcheck source=../../tools/vcable_start.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/vcable_start.sh"

E2E_PIDS=()
FRAMING=raw
E2E_FAILURES=0

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
}
trap e2e_cleanup EXIT
trap 'exit 143' TERM INT

e2e_init() {
    ZEMLAN=$1
    VCABLE=$2
    WORK=$3
    shift 3
    E2E_ARGS=("$@")
    for bin in "$ZEMLAN" "$VCABLE"; do
        if [ ! -x "$bin" ]; then
            echo "FAIL: no program at $bin"
            exit 1
        fi
    done
    rm -rf "$WORK"
    mkdir -p "$WORK/sender" "$WORK/receiver"
    WORK=$(cd "$WORK" && pwd)
}

cable_start() {
    if ! vcable_start "$WORK/cable.err" "$VCABLE" "$@" "listen:0,$FRAMING" "listen:0,$FRAMING" 2>&1; then
        echo "FAIL: the cable did not come up"
        exit 1
    fi
    CABLE_PID=$VCABLE_PID
    E2E_PIDS+=("$CABLE_PID")
    PORT_A=$VCABLE_PORT_A
    PORT_B=$VCABLE_PORT_B
}

cable_stop() {
    local i
    for i in $(seq 50); do
        kill -0 "$CABLE_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill "$CABLE_PID" 2>/dev/null
    wait "$CABLE_PID" 2>/dev/null
}

zemlan_start() {
    local name=$1 wiring=$2 seconds=$3 input=$4
    shift 4
    rm -f "$WORK/$name/rc"
    # exec all the way down, so the recorded id is timeout's, which passes a
    # SIGTERM on to zemlan.
    # FSIZE_<name>, when set, limits the files that end writes (ulimit -f, KiB).
    # CLOSED_<name>=1 starts it with standard input and output closed.
    local fsize_var="FSIZE_$name" closed_var="CLOSED_$name"
    if [ -n "${!closed_var:-}" ]; then
        (cd "$WORK/$name" && ZEMLAN_COM1=$wiring exec timeout -k 5 "$seconds" "$ZEMLAN" "$@" \
            <&- >&- 2>"$WORK/$name/stderr") &
    else
        (cd "$WORK/$name" && { [ -z "${!fsize_var:-}" ] || ulimit -f "${!fsize_var}"; } &&
            ZEMLAN_COM1=$wiring exec timeout -k 5 "$seconds" "$ZEMLAN" "$@" \
                <"$input" >"$WORK/$name/stdout" 2>"$WORK/$name/stderr") &
    fi
    printf -v "PID_$name" '%s' "$!"
    E2E_PIDS+=("$!")
}

zemlan_wait() {
    local pid_var="PID_$1"
    wait "${!pid_var}"
    echo $? >"$WORK/$1/rc"
}

wait_for_line() {
    local i
    for i in $(seq 200); do
        grep -q "$1" "$2" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

pair_start() {
    local suffix=$1 seconds=$2 sender_keys=$3 receiver_keys=$4 file=$5
    local options=("${@:6}")
    zemlan_start receiver "tcp:127.0.0.1:$PORT_B,$FRAMING$suffix" "$seconds" "$receiver_keys" R1 "$file" "${options[@]}"
    # The receiver must be synchronising, its ring reset behind it, before the
    # sender's first ENQ pair arrives (see Start-up above).
    wait_for_line "Syncronizing!" "$WORK/receiver/stdout" || fail "the receiver did not start synchronising"
    sleep 0.3
    zemlan_start sender "tcp:127.0.0.1:$PORT_A,$FRAMING$suffix" "$seconds" "$sender_keys" S1 "$file" "${options[@]}"
}

pair_wait() {
    zemlan_wait sender
    zemlan_wait receiver
    cable_stop
}

# Exit status of NAME's zemlan ("none" when it never ended).
status_of() {
    cat "$WORK/$1/rc" 2>/dev/null || echo none
}

# Waits until the receiver has stored BYTES or more of FILE, a transfer under way.
wait_for_stored() {
    local bytes=$1 file=$2 i
    for i in $(seq 400); do
        [ "$(stat -c %s "$WORK/receiver/$file" 2>/dev/null || echo 0)" -ge "$bytes" ] && return 0
        sleep 0.05
    done
    fail "the transfer never got going (under $bytes bytes of $file stored)"
}

random_file() {
    head -c "$2" /dev/urandom >"$1"
}

fail() {
    echo "FAIL: $*"
    E2E_FAILURES=$((E2E_FAILURES + 1))
}

expect_eq() {
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# expect_contains WHAT FILE TEXT: FILE has a line that is exactly TEXT.
expect_contains() {
    [ -e "$2" ] || { fail "$1: $2 is missing"; return; }
    tr -d "\r" <"$2" | grep -qxF -- "$3" || fail "$1: no line '$3' in $2"
}

expect_lacks() {
    if [ -e "$2" ] && tr -d "\r" <"$2" | grep -qxF -- "$3"; then
        fail "$1: unexpected line '$3' in $2"
    fi
}

expect_same_file() {
    cmp -s "$2" "$3" || fail "$1: $3 differs from $2 ($(stat -c %s "$2" 2>/dev/null) vs $(stat -c %s "$3" 2>/dev/null || echo no) bytes)"
}

expect_file() {
    [ -e "$2" ] || fail "$1: $2 is missing"
}

expect_no_file() {
    [ ! -e "$2" ] || fail "$1: $2 was left behind ($(stat -c %s "$2") bytes)"
}

# A figure from the cable's closing report for a direction, e.g.
# cable_count A2B flipped.
cable_count() {
    grep "^vcable: $1 carried=" "$WORK/cable.err" | tail -1 | grep -o " $2=[0-9]*" | cut -d= -f2
}

e2e_finish() {
    if [ "$E2E_FAILURES" -eq 0 ]; then
        echo "PASS"
        exit 0
    fi
    local f
    for f in cable.err sender/stdout sender/stderr sender/ZEMLAN.LOG sender/ZEMLAN.ERR \
        receiver/stdout receiver/stderr receiver/ZEMLAN.LOG receiver/ZEMLAN.ERR; do
        if [ -s "$WORK/$f" ]; then
            echo "---- $f"
            tr '\r' '\n' <"$WORK/$f" | tail -40
        fi
    done
    echo "$E2E_FAILURES check(s) failed"
    exit 1
}
