#!/bin/sh
# The systemd user units of every role pass systemd-analyze verify as the user manager reads
# them. ExecStart is pointed at the built shells (verify wants an executable there); nothing
# else of the units is changed.
#   units-verify.sh BUILD-DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
for role in admin client tv; do
    for file in "$build/packaging/systemd/velm-$role.service" "$build/packaging/systemd/velm-$role-retry.timer"; do
        [ -f "$file" ] || { echo "units-verify: $file is missing" >&2; exit 1; }
    done
    sed "s|^ExecStart=.*|ExecStart=$build/app-$role/velm-$role|" \
        "$build/packaging/systemd/velm-$role.service" >"$work/velm-$role.service"
    cp "$build/packaging/systemd/velm-$role-retry.timer" "$work/"
done
cd "$work"
# Warnings go to standard error with a zero status: any line at all is a failure here.
out=$(XDG_RUNTIME_DIR=$work/runtime SYSTEMD_LOG_LEVEL=notice systemd-analyze --user verify \
    --man=no ./*.service ./*.timer 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    printf 'units-verify: systemd-analyze verify (status %s):\n%s\n' "$status" "$out" >&2
    exit 1
fi
echo "units-verify: $(ls ./*.service ./*.timer | wc -l) units pass"
