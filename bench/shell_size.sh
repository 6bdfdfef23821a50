#!/usr/bin/env bash
# Size of each stripped shell executable, pages embedded (target for velm-tv: at most 1.5 MB).
# Usage: bench/shell_size.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for role in admin client tv; do
    exe="$build/app-$role/velm-$role"
    [ -x "$exe" ] || { echo "missing $exe: build first" >&2; exit 1; }
    strip -o "$work/velm-$role" "$exe"
    bytes=$(stat -c %s "$work/velm-$role")
    awk -v r="velm-$role" -v b="$bytes" 'BEGIN { printf "%-12s %9d bytes stripped (%.2f MB, %.2f MiB)\n", r, b, b / 1e6, b / 1048576 }'
done
