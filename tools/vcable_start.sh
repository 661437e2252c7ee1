# One way to start the virtual cable from a script. Source this file, then
#
#   vcable_start LOG VCABLE [vcable arguments...]
#
# starts VCABLE in the background with its standard error in LOG and returns
# once both ends have printed their ready lines, with VCABLE_PID set and, for
# TCP ends, VCABLE_PORT_A and VCABLE_PORT_B (the ports the kernel picked for
# listen:0). When the cable exits or is not ready within five seconds it is
# stopped, its log goes to standard error and the status is 1.

vcable_start() {
    local log=$1 bin=$2
    shift 2
    : >"$log"  # a log left by an earlier run must not be read as ready
    "$bin" "$@" 2>"$log" &
    VCABLE_PID=$!
    VCABLE_PORT_A=
    VCABLE_PORT_B=
    local i
    for i in $(seq 250); do
        [ "$(grep -c ' ready on ' "$log")" -ge 2 ] && break
        kill -0 "$VCABLE_PID" 2>/dev/null || break
        sleep 0.02
    done
    if [ "$(grep -c ' ready on ' "$log")" -lt 2 ]; then
        kill "$VCABLE_PID" 2>/dev/null
        wait "$VCABLE_PID" 2>/dev/null
        echo "the cable did not come up:" >&2
        cat "$log" >&2
        return 1
    fi
    VCABLE_PORT_A=$(sed -n 's/^vcable: A ready on [^ ]*:\([0-9]*\) .*/\1/p' "$log")
    VCABLE_PORT_B=$(sed -n 's/^vcable: B ready on [^ ]*:\([0-9]*\) .*/\1/p' "$log")
    return 0
}
