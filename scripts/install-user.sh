#!/bin/sh
# Installs the shell for the current user only, from a release build (scripts/package.sh makes
# build-release/), so that "Check for Updates..." can replace it on its own:
#   the application folder   ~/.local/lib/velm
#   the links                ~/.local/bin/velm-admin, velm-client, velm-tv
#   desktop entries, D-Bus services, icons, metadata   under $XDG_DATA_HOME (~/.local/share)
#   systemd user units       $XDG_DATA_HOME/systemd/user (enable: systemctl --user enable velm-tv.service)
# Run it as the user who uses the shell. Run it again to replace an install the same way.
#   scripts/install-user.sh [BUILD-DIR]
set -eu
build=${1:-$(dirname "$0")/../build-release}
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^VELM_RELEASE_BUILD:BOOL=ON$' "$build/CMakeCache.txt"; then
    echo "install-user: $build is no release build; make one with scripts/package.sh" >&2
    exit 1
fi
case ${HOME:-} in
/*) ;;
*)
    echo "install-user: HOME is not an absolute path" >&2
    exit 1
    ;;
esac
data=${XDG_DATA_HOME:-}
case $data in
/*) ;;
*) data=$HOME/.local/share ;;
esac
local=$HOME/.local
app=$local/lib/velm
# Written into desktop entries and D-Bus service files between double quotes.
case $local in
*[\"\`\$\\]* | *"
"*)
    echo "install-user: the home folder's path has characters a desktop entry cannot hold" >&2
    exit 1
    ;;
esac

mkdir -p "$local/lib" "$local/bin" "$data/applications" "$data/dbus-1/services" "$data/icons" \
    "$data/metainfo"
# Laid out beside the folder first, so that the folder is replaced in one step at the end.
stage=$(mktemp -d "$local/lib/.velm-install-XXXXXX")
# A folder of mode 0000 in an old install would otherwise stay.
trap 'chmod -R u+rwx "$stage" 2>/dev/null; rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /velm --strip >/dev/null
tree=$stage/velm

for role in admin client tv; do
    exe=velm-$role
    id=$(basename "$tree"/share/applications/*."$role".desktop .desktop)
    sed "s|^Exec=.*|Exec=\"$local/bin/$exe\"|" "$tree/share/applications/$id.desktop" \
        >"$data/applications/$id.desktop"
    sed "s|^Exec=.*|Exec=\"$local/bin/$exe\"|" "$tree/share/dbus-1/services/$id.service" \
        >"$data/dbus-1/services/$id.service"
    cp "$tree/share/metainfo/$id.metainfo.xml" "$data/metainfo/"
    ln -sfn "../lib/velm/$exe" "$local/bin/$exe"
done
cp -R "$tree/share/icons/hicolor" "$data/icons/"

if [ -e "$app" ]; then
    mv "$app" "$stage/old"
fi
mv "$tree/lib/velm" "$app"

# --- systemd user units: keep a shell running with the graphical session -------------------
# Beside the user's own units in ~/.config/systemd/user, which still override these. ExecStart
# names the link above; systemd reads "%" as a specifier, sed "&" and "|" as its own.
units=$data/systemd/user
mkdir -p "$units"
for role in admin client tv; do
    exe=velm-$role
    target=$(printf '%s' "$local/bin/$exe" | sed -e 's/%/%%/g' -e 's/[&|]/\\&/g')
    sed "s|^ExecStart=.*|ExecStart=\"$target\"|" "$tree/lib/systemd/user/$exe.service" \
        >"$units/$exe.service"
    cp "$tree/lib/systemd/user/$exe-retry.timer" "$units/"
done
# A running user manager reads them now; without one (no session yet) there is nothing to tell.
systemctl --user daemon-reload 2>/dev/null || true
# ---------------------------------------------------------------------------------------------
echo "installed into $app, links in $local/bin, entries and icons in $data"
