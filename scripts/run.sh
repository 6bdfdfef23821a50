#!/usr/bin/env bash
# Builds the shell and runs one role's executable: scripts/run.sh admin|client|tv
# The admin shell launches the fake shop server (tests/fake-server) as its local server in
# development mode. Without a display the shell runs under Xvfb for a few seconds and a
# screenshot of what it showed is written to build/run-<role>.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

role=${1:-}
case "$role" in
admin | client | tv) ;;
*)
    echo "usage: scripts/run.sh admin|client|tv" >&2
    exit 2
    ;;
esac

# VELM_BUILD_DIR names a build made beforehand (its development server directory made with
# tests/fake-server/make-dev-dir.sh); otherwise the README's build is made or brought up to date.
build=${VELM_BUILD_DIR:-}
if [ -z "$build" ]; then
    scripts/setup.sh
    scripts/build.sh
    build="$root/build"
fi
shell="$build/app-$role/velm-$role"

# The fake shop walks through its boot steps, so the admin page shows its checklist before it
# hands over to the server's /admin/login.
export VELM_FAKE_SERVER_ARGS=${VELM_FAKE_SERVER_ARGS:---boot --milestone-interval-ms 700}

if [ -n "${DISPLAY:-}" ]; then
    exec "$shell"
fi

echo "run: no DISPLAY: running velm-$role under Xvfb and writing a screenshot"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() { # file what
    for _ in $(seq 1 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    echo "run: $2 did not start" >&2
    exit 1
}

Xvfb -displayfd 3 -screen 0 1440x960x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for_file "$work/display" Xvfb
export DISPLAY=":$(head -n1 "$work/display")"

dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
wait_for_file "$work/bus" dbus-daemon
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

# A private home, so a demo run never touches the machine's own shell configuration.
home="$build/run-home/$role"
mkdir -p "$home"
log="$build/run-$role.log"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" NO_AT_BRIDGE=1 "$shell" >"$log" 2>&1 &
shell_pid=$!
pids=("$shell_pid" "${pids[@]}")

if [ "$role" = admin ]; then
    # One picture while the checklist follows the boot, then wait until the local server
    # answers its health route and give the page a few seconds for its next tick and the
    # handover.
    sleep 2.5
    import -window root "$build/run-admin-boot.png"
    echo "run: screenshot of the boot checklist written to $build/run-admin-boot.png"
    node -e '
        const until = Date.now() + 30000;
        (async function poll() {
            try { if ((await fetch("http://127.0.0.1:4200/api/health")).ok) return; } catch {}
            if (Date.now() > until) { console.error("run: the server did not answer"); return; }
            setTimeout(poll, 200);
        })();'
    sleep 4
else
    sleep 4
fi

if ! kill -0 "$shell_pid" 2>/dev/null; then
    echo "run: velm-$role ended early; its output is in $log" >&2
    exit 1
fi
shot="$build/run-$role.png"
import -window root "$shot"
echo "run: screenshot of velm-$role written to $shot (shell output in $log)"
kill -TERM "$shell_pid"
wait "$shell_pid" || true
