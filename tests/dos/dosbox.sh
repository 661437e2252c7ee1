# Runs DOS programs in a headless DOSBox. Sourced by the DOS test scripts.
#
#   dos_require_dosbox                 ends the test as skipped (77) without dosbox
#   dos_session DIR                    starts a session: DIR/c becomes drive C:
#   dos_command NAME LINE [KEYS]       adds LINE to the session's batch file;
#                                      its standard output goes to NAME.OUT,
#                                      its ERRORLEVEL to NAME.RC, KEYS (a host
#                                      file) is fed on standard input
#   dos_conf_line SECTION LINE         adds a line to the DOSBox configuration
#   dos_boot [SECONDS]                 runs the session to its end (default 120 s)
#   dos_boot_background [SECONDS]      the same without waiting; sets DOS_PID
#   dos_output NAME                    prints NAME.OUT without the CRs
#   dos_status NAME                    prints NAME's ERRORLEVEL ("none" if it never ended)
#   dos_around_command NAME LINE [KEYS]
#                                      dos_command between two looks at the PC
#                                      (PCTEST STATE 1; PCTEST.COM on drive C:)
#   expect_pc_restored WHAT            the PC after it as it was before
#
# DOSBox runs without a screen unless DOS_SDL_VIDEO names an SDL video
# driver (x11, with DISPLAY set, for a screenshot).
#
# DOSBox itself always exits 0, so the batch file records each program's
# ERRORLEVEL with an IF ERRORLEVEL chain: every level up to the real one is
# true, and the last one set wins. (DOSBox's shell opens a redirection before
# it tests the IF, so the chain sets a variable and one ECHO writes it.)

dos_require_dosbox() {
    if ! command -v dosbox >/dev/null 2>&1; then
        echo "SKIP: dosbox is not installed"
        exit 77
    fi
}

dos_session() {
    rm -rf "$1"
    mkdir -p "$1/c" "$1/home"
    DOS_DIR=$(cd "$1" && pwd)
    printf '@ECHO OFF\r\n' >"$DOS_DIR/c/RUN.BAT"
    : >"$DOS_DIR/conf.serial"
    : >"$DOS_DIR/conf.extra"
    DOS_KEYS=0
}

dos_conf_line() {
    case $1 in
        serial) echo "$2" >>"$DOS_DIR/conf.serial" ;;
        *) printf '[%s]\n%s\n' "$1" "$2" >>"$DOS_DIR/conf.extra" ;;
    esac
}

dos_command() {
    local name=$1 line=$2 keys=${3:-}
    if [ ${#name} -gt 8 ]; then
        echo "dos_command: $name: DOS file names have at most 8 characters" >&2
        exit 2
    fi
    local bat="$DOS_DIR/c/RUN.BAT"
    local input=""
    if [ -n "$keys" ]; then
        DOS_KEYS=$((DOS_KEYS + 1))
        cp "$keys" "$DOS_DIR/c/KEYS$DOS_KEYS.IN"
        input=" < KEYS$DOS_KEYS.IN"
    fi
    {
        printf 'SET RC=none\r\n'
        printf '%s > %s.OUT%s\r\n' "$line" "$name" "$input"
        for level in $(seq 0 255); do
            printf 'IF ERRORLEVEL %d SET RC=%d\r\n' "$level" "$level"
        done
        printf 'ECHO %%RC%% > %s.RC\r\n' "$name"
    } >>"$bat"
}

dos_around_command() {
    dos_command PCBEFORE "PCTEST STATE 1"
    dos_command "$@"
    dos_command PCAFTER "PCTEST STATE 1"
}

dos_write_conf() {
    local bat="$DOS_DIR/c/RUN.BAT"
    printf 'ECHO done > DONE.TXT\r\n' >>"$bat"
    {
        cat <<CONF
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=true
[serial]
CONF
        cat "$DOS_DIR/conf.serial"
        cat "$DOS_DIR/conf.extra"
        cat <<CONF
[autoexec]
mount c "$DOS_DIR/c"
c:
CALL RUN.BAT
exit
CONF
    } >"$DOS_DIR/dosbox.conf"
}

dos_boot_background() {
    local seconds=${1:-120}
    dos_write_conf
    (
        cd "$DOS_DIR" &&
            HOME="$DOS_DIR/home" SDL_VIDEODRIVER=${DOS_SDL_VIDEO:-dummy} SDL_AUDIODRIVER=dummy \
                exec timeout "$seconds" dosbox -conf "$DOS_DIR/dosbox.conf" >"$DOS_DIR/dosbox.log" 2>&1
    ) &
    DOS_PID=$!
}

dos_boot() {
    dos_boot_background "${1:-120}"
    wait "$DOS_PID" || true
    if [ ! -e "$(dos_file DONE.TXT)" ]; then
        echo "DOSBox did not finish the batch file (hung or timed out); its log:"
        cat "$DOS_DIR/dosbox.log"
        return 1
    fi
}

# The host path of a file DOS wrote, whatever case DOSBox gave its name.
dos_file() {
    local found
    found=$(find "$DOS_DIR/c" -maxdepth 1 -iname "$1" | head -n 1)
    echo "${found:-$DOS_DIR/c/$1}"
}

dos_output() {
    local file
    file=$(dos_file "$1.OUT")
    [ -e "$file" ] && tr -d '\r' <"$file"
}

dos_status() {
    local file
    file=$(dos_file "$1.RC")
    if [ -e "$file" ]; then
        tr -d '\r\n ' <"$file"
    else
        echo none
    fi
}

# expect_equal WHAT EXPECTED ACTUAL: counts a failure when they differ.
DOS_FAILURES=0
expect_equal() {
    if [ "$2" == "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1"
        echo "  expected: $(printf '%q' "$2")"
        echo "  actual:   $(printf '%q' "$3")"
        DOS_FAILURES=$((DOS_FAILURES + 1))
    fi
}

expect_contains() {
    if grep -qF -- "$2" <<<"$3"; then
        echo "ok   $1"
    else
        echo "FAIL $1: no \"$2\" in:"
        echo "$3" | sed 's/^/  | /'
        DOS_FAILURES=$((DOS_FAILURES + 1))
    fi
}

expect_pc_restored() {
    local before
    before=$(dos_output PCBEFORE)
    expect_contains "$1: the PC's state was read" "COM1 IER=" "$before"
    expect_equal "$1 left the PC as it found it" "$before" "$(dos_output PCAFTER)"
}

dos_finish() {
    if [ "$DOS_FAILURES" -ne 0 ]; then
        echo "$DOS_FAILURES check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
