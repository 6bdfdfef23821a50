#!/usr/bin/env bash
# Configures and builds the shell in build/ (RelWithDebInfo). The development server directory
# points at a fake shop made for the demo and the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -x tests/fake-server/make-dev-dir.sh ]; then
    tests/fake-server/make-dev-dir.sh "$root/build/fake-shop" >/dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_DEV_SERVER_DIR="$root/build/fake-shop" >/dev/null
cmake --build build -j"$(nproc)"
