#!/bin/bash
# The demo: sets up the packages, builds and installs veldir, generates a
# small media library, starts minidlna on it inside a private network
# namespace (nothing reaches or comes from the real network), and runs
# `veldir servers` and `veldir tree` against it there. Run as root (prefix
# sudo otherwise):
#
#   scripts/demo.sh
#
# PREFIX (default /usr/local) chooses where veldir is installed; DEMO_TRACKS
# (default 20) how many tracks the library holds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
tracks=${DEMO_TRACKS:-20}
name="veldir demo"

step() { printf '\n== %s\n' "$*"; }

# --- inside the namespace ---------------------------------------------------
if [ "${1:-}" = "--in-namespace" ]; then
    work=$2
    veldir=$3
    cat > "$work/minidlna.conf" <<CONF
port=8200
network_interface=lo
media_dir=A,$work/library/Music
media_dir=P,$work/library/Photos
media_dir=V,$work/library/Video
friendly_name=$name
uuid=7e1d0000-0000-4000-8000-00000000de00
db_dir=$work/db
log_dir=$work
inotify=no
notify_interval=5
CONF
    step "Starting minidlna in a private network namespace"
    minidlnad -f "$work/minidlna.conf" -P "$work/minidlna.pid" -S -R >"$work/minidlna.out" 2>&1 &
    server=$!
    trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
    # minidlna logs this line once its first scan of the library is done.
    for _ in $(seq 300); do
        grep -q "Finished parsing playlists" "$work/minidlna.log" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || { cat "$work/minidlna.out" >&2; exit 1; }
        sleep 0.1
    done
    grep -q "Finished parsing playlists" "$work/minidlna.log" ||
        { echo "demo: minidlna did not finish its scan in 30 s" >&2; exit 1; }
    echo "minidlna (pid $server) serves $work/library on port 8200"

    step "veldir servers"
    "$veldir" servers --wait 3
    step "veldir tree \"$name\""
    "$veldir" tree "$name"
    exit 0
fi

# --- on the host ------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
    echo "demo: needs root for the packages, the install and the network namespace:" >&2
    echo "  run it as root, or: sudo $0" >&2
    exit 1
fi

step "Installing the packages, building veldir and installing it into $prefix"
log=$(mktemp)
if ! PREFIX="$prefix" "$root/scripts/install.sh" >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: scripts/install.sh failed (its output is above)" >&2
    exit 1
fi
rm -f "$log"
veldir="$prefix/bin/veldir"
echo "installed $veldir"

work=$(mktemp -d /tmp/veldir-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
step "Generating a sample library of $tracks tracks in $work/library"
"$root/scripts/media-library.sh" "$work/library" "$tracks" --photos 4 --videos 1

"$root/tests/netns-run.sh" "$0" --in-namespace "$work" "$veldir"
step "Stopped minidlna; the namespace is gone with it"
