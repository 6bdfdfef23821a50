#!/bin/sh
# Installs the shell for the current user only, from a release build (scripts/package.sh makes
# build-release/), so that "Check for Updates..." can replace it on its own:
#   the application folder   ~/.local/lib/velm
#   the launcher             ~/.local/lib/velm-launcher (beside the folder; an update never
#                            replaces it, and every start goes through it)
#   the links                ~/.local/bin/velm-admin, velm-client, velm-tv, to the launcher
#   desktop entries, D-Bus services, icons, metadata   under $XDG_DATA_HOME (~/.local/share)
#   systemd user units       $XDG_DATA_HOME/systemd/user (enable: systemctl --user enable velm-tv.service)
# Run it as the user who uses the shell. Run it again to replace an install the same way.
#   scripts/install-user.sh [BUILD-DIR]
#
# Whatever stands at a place it writes (a link, a folder, a pipe) is replaced, never written
# through. The folder is exchanged with the new one in one step, so a kill at any moment leaves
# a whole application folder, old or new; what names the folder is laid down only after it is in
# place, so nothing ever points at nothing. A run after a killed one clears what that one left.
set -eu
build=${1:-$(dirname "$0")/../build-release}
fail() {
    echo "install-user: $*" >&2
    exit 1
}
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^VELM_RELEASE_BUILD:BOOL=ON$' "$build/CMakeCache.txt"; then
    fail "$build is no release build; make one with scripts/package.sh"
fi
case ${HOME:-} in
/*) ;;
*) fail "HOME is not an absolute path" ;;
esac
data=${XDG_DATA_HOME:-}
case $data in
/*) ;;
*) data=$HOME/.local/share ;;
esac
local=$HOME/.local
app=$local/lib/velm
launcher=$local/lib/velm-launcher
# Written into desktop entries and D-Bus service files between double quotes.
case $local in
*[\"\`\$\\]* | *"
"*)
    fail "the home folder's path has characters a desktop entry cannot hold"
    ;;
esac
# Perl comes with the build tools a release build needs (dpkg-dev).
command -v perl >/dev/null || fail "perl is needed to exchange the application folder in one step"

# Everything laid down besides the folder, in the order it is laid down: the launchers before
# the entries that name them. Each line calls "$1 KIND FROM TO": KIND "link" makes TO a symbolic
# link holding FROM, "file" copies the staged file FROM to TO (mode 0644). A new kind of thing
# (a service manager's unit, say) is one more line here.
lay_down() {
    for role in admin client tv; do
        "$1" link "../lib/velm-launcher/velm-$role" "$local/bin/velm-$role"
    done
    for role in admin client tv; do
        id=$(cat "$staged/$role.id")
        "$1" file "$staged/$id.desktop" "$data/applications/$id.desktop"
        "$1" file "$staged/$id.service" "$data/dbus-1/services/$id.service"
        "$1" file "$tree/share/metainfo/$id.metainfo.xml" "$data/metainfo/$id.metainfo.xml"
        # systemd user units, beside the user's own in ~/.config/systemd/user, which override them.
        "$1" file "$staged/velm-$role.service" "$data/systemd/user/velm-$role.service"
        "$1" file "$tree/lib/systemd/user/velm-$role-retry.timer" "$data/systemd/user/velm-$role-retry.timer"
    done
    (cd "$tree/share/icons" && find hicolor -type f) | while IFS= read -r icon; do
        "$1" file "$tree/share/icons/$icon" "$data/icons/$icon"
    done
}

# Makes the folder that will hold TO and clears what a killed run left there; done for every
# thing before the application folder changes, so that a folder that cannot be made stops the
# install with the old one untouched.
prepare() {
    mkdir -p "${3%/*}" || fail "cannot make the folder for $3"
    clear_leftovers "${3%/*}"
}

# Exchanges two names in one step (renameat2 with RENAME_EXCHANGE); each may be any kind of file.
exchange() {
    perl -e 'require "syscall.ph";
        syscall(&SYS_renameat2, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "$!\n"' "$1" "$2"
}

# Puts the new NEW at TO without following what stands there; a folder there goes too.
replace() {
    if [ -d "$2" ] && [ ! -L "$2" ]; then
        exchange "$1" "$2"
        chmod -R u+rwx "$1" 2>/dev/null || true
        rm -rf "$1"
    else
        mv -f -T "$1" "$2"
    fi
}

# Lays down one thing: made under a fresh name beside TO, then renamed over it.
put() {
    scratch=$(mktemp -d "${3%/*}/.velm-install-XXXXXX")
    case $1 in
    link) ln -s "$2" "$scratch/new" ;;
    file)
        cp "$2" "$scratch/new"
        chmod 0644 "$scratch/new"
        ;;
    esac
    replace "$scratch/new" "$3"
    rmdir "$scratch"
}

# Removes what a killed run left under a fresh name in FOLDER.
clear_leftovers() {
    for left in "$1"/.velm-install-*; do
        if [ -e "$left" ] || [ -L "$left" ]; then
            chmod -R u+rwx "$left" 2>/dev/null || true
            rm -rf "$left"
        fi
    done
}

mkdir -p "$local/lib"
# One install at a time: a second one would take the first one's stage for a leftover.
exec 9<"$local/lib"
flock -n 9 || fail "another install into $local/lib is running"
clear_leftovers "$local/lib"

# Laid out beside the folder first, so that the folder is replaced in one step.
stage=$(mktemp -d "$local/lib/.velm-install-XXXXXX")
# A folder of mode 0000 in an old install would otherwise stay.
trap 'chmod -R u+rwx "$stage" 2>/dev/null; rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /velm --strip >/dev/null
tree=$stage/velm
staged=$stage/staged
mkdir "$staged"
# A path between double quotes in the entries; & and | mean something to sed.
exec_dir=$(printf '%s\n' "$local/bin" | sed 's/[&|\\]/\\&/g')
for role in admin client tv; do
    id=$(basename "$tree"/share/applications/*."$role".desktop .desktop)
    echo "$id" >"$staged/$role.id"
    sed "s|^Exec=.*|Exec=\"$exec_dir/velm-$role\"|" "$tree/share/applications/$id.desktop" \
        >"$staged/$id.desktop"
    sed "s|^Exec=.*|Exec=\"$exec_dir/velm-$role\"|" "$tree/share/dbus-1/services/$id.service" \
        >"$staged/$id.service"
    # systemd reads "%" as a specifier.
    unit_exec=$(printf '%s\n' "$exec_dir" | sed 's/%/%%/g')
    sed "s|^ExecStart=.*|ExecStart=\"$unit_exec/velm-$role\"|" "$tree/lib/systemd/user/velm-$role.service" \
        >"$staged/velm-$role.service"
done
lay_down prepare

# A folder in one step; whatever stood at its place (an old install, a link, a file) ends up in
# the stage and goes with it.
place_folder() {
    if [ -e "$2" ] || [ -L "$2" ]; then
        exchange "$1" "$2" || fail "cannot exchange $2 for the new folder"
    else
        mv -T "$1" "$2"
    fi
}
place_folder "$tree/lib/velm" "$app"
# The launcher after the folder it starts, before the links that name it.
place_folder "$tree/lib/velm-launcher" "$launcher"
lay_down put
# A running user manager reads the units now; without one (no session yet) there is nothing to
# tell.
systemctl --user daemon-reload 2>/dev/null || true
echo "installed into $app, links in $local/bin, entries and icons in $data"
