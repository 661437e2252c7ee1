#!/usr/bin/env bash
# Builds ZEMLAN and runs every test: the normal build (with the DOS program,
# its DOSBox tests, the end-to-end transfers and the fault soak), then the
# unit and scenario tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Release build a user makes, with two
# end-to-end transfers, then a short run of the transfer fuzz target.
# Warnings are errors here (ZEMLAN_WERROR); a user's build only shows them.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMLAN_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEMLAN_SANITIZE=ON -DZEMLAN_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The DOS program is the same with or without sanitizers, and the end-to-end
# runs and the soak are real-time process tests that ran above: the
# sanitizers watch the unit and virtual-PC scenario tests (and the fuzz seed
# corpus), which drive every path on the simulated clock.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE 'dos|e2e|soak'

# -O3 finds warnings the other builds do not; the programs it makes must
# still move a file.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZEMLAN_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
ctest --test-dir build-release --output-on-failure -j"$jobs" -R '^e2e_(transfer_4097|transfer_dosbox_framing)$'

# libFuzzer needs clang: its own build directory, the g++ builds untouched.
tests/fuzz/fuzz.sh 45 build-fuzz
