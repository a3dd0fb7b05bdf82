#!/usr/bin/env bash
# Fuzz campaigns over the libFuzzer targets of fuzz/: configures and builds
# them with clang under AddressSanitizer and UndefinedBehaviorSanitizer (in
# build-fuzz unless told otherwise), then runs each target for a bounded time
# over a working corpus seeded from its committed seeds (fuzz/corpus/<name>).
# A target that crashes, leaks, hangs or breaks its contract fails the run;
# its input is kept under <build>/fuzz-artifacts.
#
# Usage: tools/fuzz.sh [--build DIR] [--time SECONDS] [--runs N] [--seed N] [--jobs N]
#                      [TARGET...]
#   --time  seconds per target (default 30); --runs: stop each after N runs
#   --seed  libFuzzer's random seed (default: a new one each run); with a
#           fixed seed a run repeats the inputs of an earlier one
#   --jobs  targets run side by side (default 1)
#   TARGET  names without "fuzz_" (default: every target that was built)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=30
runs=
seed=
jobs=1
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$(realpath -m "$2"); shift 2 ;;
        --time) seconds=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done

"$top/tools/install-deps.sh"
generator=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && generator=()
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKEYSTEAD_FUZZ=ON -DKEYSTEAD_SANITIZE=ON -DKEYSTEAD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz-all -j "$(nproc)"

if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
    done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The fuzz run has suppressions of its own (fuzz/lsan.supp).
export LSAN_OPTIONS=suppressions=$top/fuzz/lsan.supp:print_suppressions=0
# The targets never touch a person's own registry or store.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KEYSTEAD_HOME=$scratch/home TEMP=$scratch/temp
mkdir -p "$KEYSTEAD_HOME" "$TEMP" "$build/fuzz-artifacts" "$build/fuzz-logs"

run_one() {
    local name=$1
    local binary=$build/fuzz/fuzz_$name
    local work=$build/fuzz-corpus/$name
    local seeds=$top/fuzz/corpus/$name
    local log=$build/fuzz-logs/$name.log
    mkdir -p "$work"
    local options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048
                   -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-")
    [ -n "$runs" ] && options+=(-runs="$runs")
    [ -n "$seed" ] && options+=(-seed="$seed")
    local corpora=("$work")
    [ -d "$seeds" ] && corpora+=("$seeds")
    if "$binary" "${options[@]}" "${corpora[@]}" >"$log" 2>&1; then
        local executed
        executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        echo "fuzz_$name: passed, ${executed:-?} runs (log $log)"
    else
        echo "fuzz_$name: FAILED (log $log)"
        grep -E "ERROR|contract broken|SUMMARY|Test unit written" "$log" | head -5 || true
        return 1
    fi
}

failed=0
if [ "$jobs" -le 1 ]; then
    for name in "${targets[@]}"; do
        run_one "$name" || failed=1
    done
else
    pids=()
    for name in "${targets[@]}"; do
        run_one "$name" & pids+=($!)
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
fi
exit $failed
