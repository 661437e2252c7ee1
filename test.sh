#!/usr/bin/env bash
# Builds ZEMLAN and runs every test: the normal build (with the DOS program and
# its DOSBox tests), then the host tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEMLAN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The DOS program is the same with or without sanitizers: its tests ran above.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE dos
