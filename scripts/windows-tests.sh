#!/usr/bin/env bash
# Cross-builds the core and its unit tests for Windows (mingw-w64) in build-win/ and runs them
# under Wine, in a Wine prefix made once for this run. Prints the GoogleTest summary and any
# failure; the whole GoogleTest output goes to build-win/core-tests.log, Wine's own messages to
# build-win/wine.log. Exits non-zero when a test failed or the run did not finish.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=build-win

started=$SECONDS
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" --target core_tests >/dev/null
built=$SECONDS

export WINEPREFIX="$root/$out/wine-prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts, no display: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine names Unix files in the locale's character set: without a UTF-8 locale (a bare CI
# environment) no file name outside ASCII can be made.
export LC_ALL=C.UTF-8
: >"$out/wine.log"
rm -rf "$WINEPREFIX"
timeout 300 wineboot --init >>"$out/wine.log" 2>&1
prepared=$SECONDS

status=0
# A Windows program ends its lines with CR LF.
timeout 300 wine "$out/tests/core_tests.exe" --gtest_color=no 2>>"$out/wine.log" |
    tr -d '\r' >"$out/core-tests.log" || status=$?
# Ends what is left of this prefix's processes (a hung test's children included).
wineserver -k >/dev/null 2>&1 || true
ran=$SECONDS

# Skipped tests with their reasons, failures with their messages, and the summary. Wine's
# taskkill refuses /T with a usage text on the tests' own output; the shell then ends the tree
# itself, so that text is summed up in one line.
taskkill_refusals=$(grep -c '^Usage: taskkill' "$out/core-tests.log" || true)
grep -v -E '^\[ RUN      \]|^\[       OK \]|^\[----------\]|^$' "$out/core-tests.log" |
    grep -v -E '^Error: Unknown or invalid command line option specified\.$|^Usage: taskkill' || true
if [ "$taskkill_refusals" -gt 0 ]; then
    echo "(Wine's taskkill refused /T $taskkill_refusals times; those trees were ended through the process table)"
fi
if [ "$status" -eq 124 ]; then
    echo "the Windows tests did not finish within 300 s"
    tail -n 20 "$out/wine.log"
fi
echo "Windows step: build $((built - started)) s, Wine prefix $((prepared - built)) s, tests $((ran - prepared)) s"
exit "$status"
