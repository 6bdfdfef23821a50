#!/bin/sh
# Installs the build tree BUILD into ROOT through DESTDIR, stripped, replacing an earlier run's.
set -eu
build=$1
root=$2
rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --strip >/dev/null
echo "installed into $root"
find "$root" | sort
