#!/bin/sh
# Runs the network benchmarks (bench/net) inside a private network namespace:
# discovery through an additional URL and through M-SEARCH next to one GET of
# the description, and the walk of a 5,000-track container on minidlna in
# pages of 200 and 1,000 next to a bare socket loop; then the veldir client
# on the same server: ls of that container next to the bare loop, --url ls
# of the root next to the server's own time, tree of the whole library next
# to the tree listed one request after another, and servers. With --rygel,
# also the walks and the client's tree on rygel, which keeps its connections
# alive (1,000 tracks, as rygel takes about a minute to scan them).
#
#   scripts/bench-net.sh [--rygel] [net_bench flags...]
#
# --cli-reference=PATH compares the client's tree with another veldir binary
# (e.g. one built from an earlier commit) instead of --in-flight 1.
#
# The build directory is $VELDIR_BUILD_DIR, by default build/default (the
# default preset); it is configured and net_bench built when needed. Needs
# root, minidlna (and rygel), ffmpeg and ImageMagick.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELDIR_BUILD_DIR:-$root/build/default}
rygel=0
if [ "${1:-}" = --rygel ]; then
    rygel=1
    shift
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target net_bench veldir_cli -j"$(nproc)" >/dev/null
bench="$build/bench/net/net_bench"

echo "== minidlna, 5000 tracks"
"$root/tests/netns-run.sh" "$bench" --server=minidlna --tracks=5000 "$@"
if [ "$rygel" = 1 ]; then
    echo "== rygel, 1000 tracks (walks and the client's tree only)"
    "$root/tests/netns-run.sh" "$bench" --server=rygel --tracks=1000 \
        --benchmark_filter='walk|page|cli_tree' "$@"
fi
