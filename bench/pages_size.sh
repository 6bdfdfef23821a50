#!/usr/bin/env bash
# Size of the six bootstrap page files as the shell stores them: Brotli at its best quality.
# Prints each file and the total; exits 1 when the total is over the 24 KiB target.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../bootstrap" && pwd)"
limit=$((24 * 1024))
total=0
raw_total=0

printf '%-22s %8s %8s\n' file raw brotli
for name in index.html style.css update-progress.html app.js boot-checklist.js fallback.js; do
    raw=$(wc -c <"$dir/$name")
    packed=$(brotli --best --stdout -- "$dir/$name" | wc -c)
    printf '%-22s %8d %8d\n' "$name" "$raw" "$packed"
    total=$((total + packed))
    raw_total=$((raw_total + raw))
done
printf '%-22s %8d %8d\n' total "$raw_total" "$total"
printf 'pages compressed: %d bytes = %s KiB (target at most 24 KiB)\n' "$total" \
    "$(awk -v b="$total" 'BEGIN { printf "%.2f", b / 1024 }')"

if ((total > limit)); then
    echo "over the target" >&2
    exit 1
fi
