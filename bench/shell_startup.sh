#!/usr/bin/env bash
# Start-up and memory of velm-client against MiniBrowser and `chromium --app` (see
# shell_startup.mjs). Installs Debian's chromium for the comparison when it is missing; the
# shell itself never needs it. Usage: bench/shell_startup.sh [--rounds N] [--mode warm|cold|both]
# [--trace] [--build DIR] (the options of shell_startup.mjs)
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v chromium >/dev/null 2>&1; then
    echo "shell_startup: installing chromium for the comparison"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
exec node bench/shell_startup.mjs "$@"
