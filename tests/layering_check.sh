#!/usr/bin/env bash
# Includes point down only: frontend -> protocol -> serial -> platform.
# platform/pc.h includes nothing of ours, and the machines beneath it reach
# the program only where they start it and report on its end.
set -uo pipefail
cd "$1"
status=0
allowed() {
    case $1 in
        frontend/*) echo "frontend protocol serial platform" ;;
        protocol/*) echo "protocol serial platform" ;;
        serial/*) echo "serial platform" ;;
        platform/pc.h) echo "" ;;
        platform/host/main.cpp | platform/host/run_report.cpp | platform/dos/zemlan_entry.cpp)
            echo "frontend protocol serial platform" ;;
        platform/*) echo "platform" ;;
    esac
}
while IFS= read -r file; do
    ok=$(allowed "$file")
    while IFS= read -r target; do
        layer=${target%%/*}
        case " $ok " in
            *" $layer "*) ;;
            *) echo "$file includes $target: an include that points up"; status=1 ;;
        esac
    done < <(sed -n 's/^#include "\(\(frontend\|protocol\|serial\|platform\)\/[^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'frontend/*' 'protocol/*' 'serial/*' 'platform/*' | grep -E '\.(h|cpp)$')
[ $status -eq 0 ] && echo "every include points down"
exit $status
