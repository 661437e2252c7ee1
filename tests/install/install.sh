#!/usr/bin/env bash
# `cmake --install` and CPack's Debian package put zemlan, vcable and the DOS
# programs where a user finds them, and the installed zemlan runs.
#   install.sh <build dir> <work dir>
set -uo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
check() {
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1
check "cmake --install succeeds" '[ $? -eq 0 ] || { cat "$work/install.log"; false; }'
check "zemlan in bin/" '[ -x "$work/prefix/bin/zemlan" ]'
check "vcable in bin/" '[ -x "$work/prefix/bin/vcable" ]'
if grep -q 'ZEMLAN_DOS_BUILD:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
    [ -e "$build/dos/ZEMLAN.COM" ]; then
    check "ZEMLAN.COM in share/zemlan/dos/" '[ -s "$work/prefix/share/zemlan/dos/ZEMLAN.COM" ]'
    check "SETBAUD.COM in share/zemlan/dos/" '[ -s "$work/prefix/share/zemlan/dos/SETBAUD.COM" ]'
fi
check "the documents in share/doc/zemlan/" '[ -s "$work/prefix/share/doc/zemlan/README.md" ]'
check "the installed zemlan answers --version" \
    '"$work/prefix/bin/zemlan" --version | grep -q "^zemlan 2.18 05-JAN-92$"'

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1)
deb=$(ls "$work/package"/zemlan_*.deb 2>/dev/null | head -n 1)
check "cpack makes a .deb" '[ -n "$deb" ] || { cat "$work/cpack.log"; false; }'
if [ -n "$deb" ]; then
    contents=$(dpkg-deb -c "$deb")
    for path in ./usr/bin/zemlan ./usr/bin/vcable ./usr/share/doc/zemlan/README.md; do
        check "the package holds $path" 'grep -q " $path\$" <<<"$contents"'
    done
    [ -e "$build/dos/ZEMLAN.COM" ] &&
        check "the package holds ./usr/share/zemlan/dos/ZEMLAN.COM" \
            'grep -q " ./usr/share/zemlan/dos/ZEMLAN.COM$" <<<"$contents"'
    check "the package is named zemlan" '[ "$(dpkg-deb -f "$deb" Package)" = zemlan ]'
fi
[ "$failures" -eq 0 ] && echo "all checks passed" && exit 0
echo "$failures check(s) failed"
exit 1
