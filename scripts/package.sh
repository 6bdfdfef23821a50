#!/usr/bin/env bash
# Builds the shell for installing in build-release/ (no path into this tree compiled in, Debian's
# hardening flags) and the Debian package from it: build-release/velm-shell_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${VELM_SKIP_SETUP:-}" = 1 ] || scripts/setup.sh

# Debian's flags decide optimisation and hardening. No -g: the package ships stripped binaries
# and no debug symbols package, so it would only cost build time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
no_g() { sed -e 's/\(^\| \)-g\( \|$\)/ /g'; }
cflags=$(echo "$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" | no_g)
cxxflags=$(echo "$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" | no_g)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELM_RELEASE_BUILD=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build build-release -j"$(nproc)"
(cd build-release && cpack -G DEB >/dev/null)
ls build-release/velm-shell_*.deb
