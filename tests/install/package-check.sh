#!/usr/bin/env bash
# Builds the Debian package of the release build BUILD and checks it: dependencies computed from
# the binaries, everything under /usr and owned by root, lintian without an error or a warning
# that the packaging does not explain, under 3 MB, and an install and removal with dpkg (into a
# scratch root with a database of its own, so the machine running the test is left alone) that
# leaves nothing behind.
set -euo pipefail
build=$(cd "$1" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -f "$build"/velm-shell_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack"
deb=$(ls "$build"/velm-shell_*.deb)
echo "package: $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libc6 libstdc++6 libcurl4 libsodium23 libarchive13; do
    grep -q "$library" <<<"$depends" || fail "no dependency on $library"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for package in cage xwayland; do
    grep -qw "$package" <<<"$recommends" || fail "the kiosk sessions' $package is not recommended"
done
grep -qw cage <<<"$depends" && fail "cage is a dependency: a desktop machine does without it"

contents=$(dpkg-deb -c "$deb")
if grep -v ' root/root ' <<<"$contents"; then fail "files not owned by root"; fi
if awk '{print $6}' <<<"$contents" | grep -v -e '^\./$' -e '^\./usr/'; then fail "files outside /usr"; fi

# lintian: no error, and no warning left unexplained (explained ones are overridden with reasons).
lintian_out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || {
    echo "$lintian_out"
    fail "lintian"
}
echo "lintian:${lintian_out:+$'\n'}${lintian_out:- clean}"

size=$(stat -c %s "$deb")
installed=$(dpkg-deb -f "$deb" Installed-Size)
echo "package size: $size bytes; installed size: $installed KiB"
[ "$size" -lt $((3 * 1024 * 1024)) ] || fail "package is 3 MB or more"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
admin="$scratch/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# The maintainer scripts run outside the scratch root, which has no shell; they honour DPKG_ROOT.
in_scratch=(dpkg --instdir="$scratch" --admindir="$admin" --force-depends --force-not-root
    --force-script-chrootless)
"${in_scratch[@]}" -i "$deb" >/dev/null || fail "dpkg -i"
# Without AppArmor there, no profile is put in place.
[ ! -e "$scratch/etc" ] || fail "installed into /etc without AppArmor: $(find "$scratch/etc")"
for file in usr/bin/velm-admin usr/lib/velm-launcher/velm-launch usr/lib/velm-launcher/velm-tv \
    usr/lib/velm/velm-process-guard usr/lib/velm/velm-manifest.json \
    usr/share/applications/com.velm.tv.desktop usr/share/icons/hicolor/128x128/apps/com.velm.shell.png \
    usr/lib/velm/velm-kiosk-session usr/share/wayland-sessions/velm-tv-kiosk.desktop \
    usr/share/wayland-sessions/velm-client-kiosk.desktop; do
    [ -e "$scratch/$file" ] || fail "not installed: /$file"
done
# The update's libraries (libcurl with its TLS stack, libsodium, libarchive) are opened when first
# used, not at every start.
for program in "$scratch"/usr/bin/velm-* "$scratch"/usr/lib/velm/velm-{admin,client,tv}; do
    needed=$(readelf -d "$program" | grep NEEDED) || fail "no libraries read from $program"
    for library in libcurl libsodium libarchive; do
        if grep -q "$library" <<<"$needed"; then fail "$program loads $library at start"; fi
    done
done
"${in_scratch[@]}" -r velm-shell >/dev/null || fail "dpkg -r"
left=$(cd "$scratch" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left behind after dpkg -r: $left"
echo "dpkg -i and dpkg -r: clean"

# Where AppArmor knows user namespaces, the profile for the three installed shells is put in
# place, and it goes with the package.
mkdir -p "$scratch/etc/apparmor.d/abi"
touch "$scratch/etc/apparmor.d/abi/4.0"
"${in_scratch[@]}" -i "$deb" >/dev/null || fail "dpkg -i with AppArmor"
profile="$scratch/etc/apparmor.d/velm-shell"
[ -f "$profile" ] || fail "no AppArmor profile in /etc/apparmor.d"
grep -q '^abi <abi/4.0>,$' "$profile" || fail "the profile names no 4.0 rule set"
grep -Eq '^profile velm-shell /usr/lib/velm/velm-\{admin,client,tv\} flags=\(unconfined\) \{$' "$profile" ||
    fail "the profile does not attach to the installed shells: $(cat "$profile")"
grep -Eq '^ +userns,$' "$profile" || fail "the profile does not allow user namespaces"
for role in admin client tv; do
    [ -x "$scratch/usr/lib/velm/velm-$role" ] || fail "the profile names a shell that is not installed: $role"
done
"${in_scratch[@]}" -r velm-shell >/dev/null || fail "dpkg -r with AppArmor"
[ ! -e "$profile" ] || fail "the AppArmor profile stayed after dpkg -r"
echo "AppArmor profile: in place where AppArmor knows user namespaces, gone with the package"
