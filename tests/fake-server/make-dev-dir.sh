#!/bin/sh
# Lays out DIR like a server checkout whose source runner starts the fake shop server, so the
# shell's dev launch ("node_modules/.bin/tsx watch src/main.ts" in DIR) runs it. Options for the
# fake server come from VELM_FAKE_SERVER_ARGS at launch. Safe to run again on the same DIR.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
here=$(cd "$(dirname "$0")" && pwd -P)
server="$here/server.js"

# Single-quote the path for the generated script, whatever characters it holds.
quoted=$(printf '%s' "$server" | sed "s/'/'\\\\''/g")

mkdir -p "$dir/node_modules/.bin" "$dir/src"
runner="$dir/node_modules/.bin/tsx"
tmp="$runner.tmp.$$"
cat >"$tmp" <<SCRIPT
#!/bin/sh
# Ignores "watch src/main.ts": runs the fake shop server instead.
exec node '$quoted'
SCRIPT
chmod 755 "$tmp"
mv -f "$tmp" "$runner"
echo '// Placeholder: the fake shop server stands in for this entry point.' >"$dir/src/main.ts"
