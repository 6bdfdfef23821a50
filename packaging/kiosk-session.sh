#!/bin/sh
# The kiosk session of a Velm display: velm-tv or velm-client alone on the cage compositor, full
# screen, with no desktop around it. A display manager starts it from its Wayland session entry
# (velm-tv-kiosk, velm-client-kiosk), as the user it logs in automatically.
#
# cage ends with the program it runs, and the session with cage. So cage runs this script again,
# which keeps the shell running: after a crash, a kill or a hang ended by the kernel it starts the
# shell again at once, and only when it keeps ending early with a doubling pause (up to a minute),
# so a crash loop is slowed but never given up: a display comes back on its own once the cause
# goes away.
#
# usage: velm-kiosk-session tv|client
set -u

role=${1:-}
case "$role" in
tv | client) ;;
*)
    echo "usage: velm-kiosk-session tv|client" >&2
    exit 2
    ;;
esac
app_dir=$(dirname "$(readlink -f "$0")")
shell="$app_dir/velm-$role"
# Through the launcher beside the folder where there is one: it finishes an interrupted update.
[ -x "$app_dir/../velm-launcher/velm-$role" ] && shell="$app_dir/../velm-launcher/velm-$role"

if [ -z "${VELM_KIOSK_COMPOSITOR:-}" ]; then
    # The single-instance guard and the idle inhibitors want a session bus; a display manager
    # without a per-user bus leaves it to the session.
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
        exec dbus-run-session -- "$0" "$@"
    fi
    export VELM_KIOSK_COMPOSITOR=cage
    # -d: no window decorations, so no title bar with a close button; -s: a technician can still
    # switch to a text console (Ctrl+Alt+F2 ...) to repair the machine.
    exec cage -d -s -- "$0" "$role"
fi

# Inside cage. Seconds since boot, which no clock change moves.
uptime_s() {
    read -r up _ </proc/uptime
    echo "${up%.*}"
}

child=
trap 'trap - TERM INT HUP; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null; wait; exit 0' TERM INT HUP

# A run at least this long was a display at work, not a crash loop: the pause starts over.
long_run=60
max_pause=60
pause=0
while :; do
    started=$(uptime_s)
    "$shell" --kiosk &
    child=$!
    wait "$child"
    status=$?
    child=
    ran=$(($(uptime_s) - started))
    # cage has gone (the session is ending): nothing to show a shell on.
    if [ -n "${WAYLAND_DISPLAY:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/$WAYLAND_DISPLAY" ]; then
        exit 0
    fi
    # 75: the shell handed over to its update installer; started again at once, it waits for the
    # install and becomes the new version (or the old one again, which then says why).
    if [ "$status" -eq 75 ]; then
        echo "velm-kiosk-session: velm-$role ended for an update; starting it again" >&2
        continue
    fi
    [ "$ran" -ge "$long_run" ] && pause=0
    if [ "$pause" -eq 0 ]; then
        echo "velm-kiosk-session: velm-$role ended (status $status) after ${ran} s; starting it again at once" >&2
    else
        echo "velm-kiosk-session: velm-$role ended (status $status) after ${ran} s; starting it again in ${pause} s" >&2
        # In the background, so that the end of the session need not wait for the pause.
        sleep "$pause" &
        child=$!
        wait "$child"
        child=
    fi
    # The first restart comes at once; an early end after it starts the doubling pause.
    pause=$((pause == 0 ? 1 : pause * 2))
    [ "$pause" -gt "$max_pause" ] && pause=$max_pause
done
