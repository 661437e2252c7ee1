#!/usr/bin/env bash
# Runs screen_test.py with Debian's python3, skipping (77) without pyte.
#   run_screen_test.sh <python3> <screen_test.py> <zemlan> <work dir> <case>
python=$1
shift
if ! "$python" -c 'import pyte' 2>/dev/null; then
    echo "SKIP: python3-pyte is not installed"
    exit 77
fi
exec "$python" "$@"
