#!/usr/bin/env bash
# Configures and builds the fuzz targets in build-fuzz/ (clang, libFuzzer, ASan+UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_FUZZ=ON \
    -DVELM_BUILD_HOST=OFF -DVELM_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build build-fuzz -j"$(nproc)"
