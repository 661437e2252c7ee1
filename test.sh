#!/usr/bin/env bash
# Builds ZEMLAN and runs every test: the normal build (with the DOS program,
# its DOSBox tests and the end-to-end transfers), then the unit and scenario
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEMLAN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The DOS program is the same with or without sanitizers, and the end-to-end
# runs are real-time process tests that ran above: the sanitizers watch the
# unit and virtual-PC scenario tests, which drive every path on the
# simulated clock.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE 'dos|e2e'
