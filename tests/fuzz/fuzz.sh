#!/usr/bin/env bash
# Builds the transfer fuzz target with clang and libFuzzer in its own build
# directory, fuzzes for a while from the seed corpus, and reports the
# executions and the line coverage of protocol/ over the corpus it grew.
#   tests/fuzz/fuzz.sh [SECONDS] [BUILD DIR]     (default 45 s, build-fuzz)
# New inputs go to BUILD DIR/corpus (the seed corpus in tests/fuzz/corpus
# stays as it is); an input that breaks the rule is saved as
# BUILD DIR/crash-* and replayed with
#   BUILD DIR/transfer_fuzz_cov BUILD DIR/crash-...
# SEED=N fixes libFuzzer's seed; JOBS=N runs N fuzzing processes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-45}
build=$(mkdir -p "${2:-build-fuzz}" && cd "${2:-build-fuzz}" && pwd)
jobs=${JOBS:-1}

for tool in clang++-14 llvm-profdata-14 llvm-cov-14; do
    command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (apt-get install clang-14 libclang-rt-14-dev llvm-14)"; exit 1; }
done
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$build/corpus"
cd "$build"
log=$build/fuzz.log
status=0
# -timeout: a run of one input that takes this long (a hang on the simulated
# clock) counts as a failure.
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
rm -f fuzz-*.log
"$build/transfer_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -max_len=133 -len_control=0 -artifact_prefix="$build/" -seed="${SEED:-0}" -print_final_stats=1 \
    "${parallel[@]}" "$build/corpus" "$here/corpus" >"$log" 2>&1 || status=$?
cat fuzz-*.log >>"$log" 2>/dev/null || true
grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)|RULE BROKEN|^  zemlan (sends|receives) |ERROR: |Test unit written|#[0-9]+ *DONE" "$log" || true

# Coverage of protocol/ over the seeds and everything the run added.
rm -f "$build"/cov-*.profraw
LLVM_PROFILE_FILE="$build/cov-%p.profraw" "$build/transfer_fuzz_cov" "$here/corpus" "$build/corpus" >/dev/null 2>&1 || true
llvm-profdata-14 merge -sparse "$build"/cov-*.profraw -o "$build/cov.profdata"
root=$(cd "$here/../.." && pwd)
echo "coverage of protocol/ by the corpus ($(ls "$here/corpus" "$build/corpus" | wc -l) inputs):"
llvm-cov-14 report "$build/transfer_fuzz_cov" -instr-profile="$build/cov.profdata" \
    "$root/protocol" | awk 'NF == 13 && $1 != "Filename" {
        printf "  %-20s lines %4d, %4d missed (%7s)  regions %7s  branches %7s\n",
               $1, $8, $9, $10, $4, $13 }'
if [ "$status" -ne 0 ]; then
    echo "FAIL: the fuzzer found an input that breaks the rule (see $log)"
    exit 1
fi
echo "PASS"
