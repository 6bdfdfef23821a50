#!/bin/sh
# Runs one end-to-end test file in a network namespace of its own, so the admin shell's fixed
# 127.0.0.1:4200 never meets another test's server or anything else on the machine. Falls back to
# a machine-wide lock where no namespace can be made.
set -eu
if [ "${VELM_E2E_IN_NETNS:-}" = 1 ]; then
    ip link set lo up
    exec "$@"
fi
export VELM_E2E_IN_NETNS=1
# A mount namespace too, where one can be had: a test may mount a small file system of its own.
if unshare --net --mount true 2>/dev/null; then
    VELM_E2E_IN_MOUNTNS=1 exec unshare --net --mount "$0" "$@"
fi
if unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$@"
fi
if unshare --net --map-root-user true 2>/dev/null; then
    exec unshare --net --map-root-user "$0" "$@"
fi
echo "run-isolated: no network namespace available; running under a lock" >&2
unset VELM_E2E_IN_NETNS
exec flock "${TMPDIR:-/tmp}/velm-e2e-4200.lock" "$@"
