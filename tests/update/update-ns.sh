#!/bin/sh
# Runs a command in a mount namespace of its own in which the maker's update host is this
# machine and a certificate authority made for this run is the only one trusted: the test CA
# replaces the system's bundle and a hosts file names the host, both by bind mounts that only
# this namespace sees. The shell under test is the shipped binary with its real endpoint; it has
# no switch that points it elsewhere. The command finds the server's certificate and key in
# $VELM_UPDATE_TLS. Needs root (CI and the e2e tests run as root); skips with status 77 without.
#   update-ns.sh HOST COMMAND...     (HOST as in the endpoint, e.g. updates.velm.invalid)
set -eu
if [ "${VELM_UPDATE_NS:-}" = 1 ]; then
    mount --make-rprivate /
    mount --bind "$VELM_UPDATE_TLS/ca.pem" /etc/ssl/certs/ca-certificates.crt
    mount --bind "$VELM_UPDATE_TLS/hosts" /etc/hosts
    shift
    exec "$@"
fi
host=$1
if ! unshare --mount true 2>/dev/null; then
    echo "update-ns: no mount namespace here (needs root); skipped" >&2
    exit 77
fi
tls=$(mktemp -d)
"$(dirname "$0")/make-test-ca.sh" "$tls" "$host" 127.0.0.1
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$host" >"$tls/hosts"
status=0
VELM_UPDATE_NS=1 VELM_UPDATE_TLS=$tls VELM_UPDATE_TEST_HOST=$host unshare --mount "$0" "$@" || status=$?
rm -rf "$tls"
exit $status
