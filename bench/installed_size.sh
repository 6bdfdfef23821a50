#!/usr/bin/env bash
# Installed sizes: each stripped executable of the application folder, the whole install tree,
# and the Debian package (file and Installed-Size). Run after scripts/package.sh:
#   bench/installed_size.sh [build-release]
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --strip >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
app="$root$prefix/lib/velm"
echo "stripped executables (bytes):"
for file in velm-admin velm-client velm-tv velm-process-guard; do
    printf '  %-20s %10d\n' "$file" "$(stat -c %s "$app/$file")"
done
printf 'application folder:    %10d bytes\n' "$(du -sb "$app" | cut -f1)"
printf 'install tree:          %10d bytes (%d files)\n' "$(du -sb "$root" | cut -f1)" \
    "$(find "$root" -type f | wc -l)"
deb=$(ls "$build"/velm-shell_*.deb 2>/dev/null | head -1 || true)
if [ -n "$deb" ]; then
    printf 'package %s: %d bytes, Installed-Size %s KiB\n' "$(basename "$deb")" \
        "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
fi
