#!/usr/bin/env bash
# The fuzz targets for longer than the test command runs them: each one until it has run RUNS
# inputs or SECONDS seconds, whichever comes first, one after another (one core). Prints each
# target's executions, speed and coverage, and whether anything was found (a finding stops the
# target and leaves its input as build-fuzz/fuzz/crash-*).
# Usage: bench/fuzz_long.sh [--runs N] [--seconds S] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10000000
seconds=1200
targets=()
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done
scripts/build_fuzz.sh >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
    for binary in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$binary" | sed 's/^fuzz_//')"); done
fi
printf '%-16s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft found
for name in "${targets[@]}"; do
    work="build-fuzz/fuzz/work/$name"
    mkdir -p "$work"
    log="build-fuzz/fuzz/long-$name.log"
    status=0
    (cd build-fuzz/fuzz && "./fuzz_$name" -runs="$runs" -max_total_time="$seconds" -timeout=5 \
        -rss_limit_mb=1024 -print_final_stats=1 "work/$name" "../../fuzz/corpus/$name") \
        >"$log" 2>&1 || status=$?
    execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo ?)
    speed=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo ?)
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+' || echo ?)
    ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+' || echo ?)
    found=nothing
    [ "$status" -eq 0 ] || found="exit $status, see $log"
    printf '%-16s %12s %10s %8s %8s  %s\n' "$name" "$execs" "$speed" "$cov" "$ft" "$found"
done
