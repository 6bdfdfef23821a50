#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: formatting, the core's unit tests in a
# plain, an ASan+UBSan and a TSan build and in a Windows build under Wine, the page tests, the
# end-to-end tests, a short run of every fuzz target, and the release build as installed and
# packaged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

failed=()
passed=0
failures=0
run_ctest() { # name build-dir [ctest args...]
    local name=$1 dir=$2
    shift 2
    local log="$dir/ctest-$name.log"
    (cd "$dir" && ctest --output-on-failure --timeout 600 "$@") >"$log" 2>&1 || failed+=("$name")
    tail -n 40 "$log"
    # "100% tests passed, 0 tests failed out of 21"
    local summary total bad
    summary=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -1 || true)
    total=$(echo "$summary" | grep -Eo '[0-9]+$' || echo 0)
    bad=$(echo "$summary" | grep -Eo '[0-9]+ tests failed' | grep -Eo '^[0-9]+' || echo 0)
    if [ -z "$summary" ]; then
        bad=1 # ctest itself failed before running anything
        failed+=("$name")
    fi
    passed=$((passed + total - bad))
    failures=$((failures + bad))
}

echo "== format check"
if git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror; then
    echo "formatting clean"
else
    failed+=("format")
    failures=$((failures + 1))
fi

echo "== build"
scripts/build.sh

echo "== tests (core, pages, end-to-end)"
run_ctest main build

for sanitizer in address thread; do
    echo "== core tests under sanitizer: $sanitizer"
    dir="build-$sanitizer"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=$sanitizer -DVELM_BUILD_HOST=OFF \
        -DVELM_DEV_SERVER_DIR="$root/build/fake-shop" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target core_tests >/dev/null
    # Only the core's tests: the sanitizer builds have no host.
    ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 run_ctest "$sanitizer" "$dir" -L core
done

echo "== core tests on Windows (mingw-w64 cross build, under Wine)"
win_status=0
scripts/windows-tests.sh || win_status=$?
# "[  PASSED  ] 64 tests." and "[  FAILED  ] 3 tests, listed below:"
win_passed=$(grep -Eo '^\[  PASSED  \] [0-9]+' build-win/core-tests.log 2>/dev/null | grep -Eo '[0-9]+$' || echo 0)
win_failed=$(grep -Eo '^\[  FAILED  \] [0-9]+ tests?, listed' build-win/core-tests.log 2>/dev/null |
    grep -Eo '[0-9]+' | head -1 || echo 0)
passed=$((passed + win_passed))
failures=$((failures + win_failed))
if [ "$win_status" -ne 0 ]; then
    failed+=("windows")
    [ "$win_failed" -gt 0 ] || failures=$((failures + 1))
fi

echo "== fuzz targets (libFuzzer, ASan+UBSan), a short run each"
if scripts/build_fuzz.sh >/dev/null; then
    run_ctest fuzz build-fuzz -L fuzz
else
    failed+=("fuzz-build")
    failures=$((failures + 1))
fi

echo "== install tree and Debian package (release build)"
mkdir -p build-release
if VELM_SKIP_SETUP=1 scripts/package.sh >build-release/package.log 2>&1; then
    run_ctest install build-release -L install
else
    tail -n 40 build-release/package.log
    failed+=("package")
    failures=$((failures + 1))
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    echo "$passed passed, $failures failed"
    exit 1
fi
echo "$passed passed, 0 failed"
