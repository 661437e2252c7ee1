#!/usr/bin/env bash
# The README's first command, ./demo.sh, with the programs of this build: a
# sample file between two zemlan over the cable, on the virtual PC the
# product runs on (not the strict one of the other cases). Both ends exit 0,
# the copy is identical and the demo says so.
#   readme_demo.sh <zemlan> <vcable> <work dir>
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
build=$(cd "$(dirname "$ZEMLAN")/../.." && pwd)
[ "$build/tools/vcable" -ef "$VCABLE" ] || fail "vcable is not in zemlan's build ($build)"

ZEMLAN_DEMO_BUILD=$build env -u ZEMLAN_STRICT_PC "$here/../../demo.sh" </dev/null \
    >"$WORK/demo.out" 2>&1
expect_eq "the demo's exit status" 0 "$?"
expect_contains "the demo's report" "$WORK/demo.out" "== sender exit status:   0"
expect_contains "the demo's report" "$WORK/demo.out" "== receiver exit status: 0"
expect_contains "the demo's report" "$WORK/demo.out" \
    "== the received SAMPLE.TXT is identical to the one sent"
if [ "$E2E_FAILURES" -ne 0 ]; then
    echo "---- demo.sh's output"
    tr '\r' '\n' <"$WORK/demo.out" | tail -40
fi
e2e_finish
