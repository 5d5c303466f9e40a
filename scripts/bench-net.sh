#!/bin/sh
# Runs the network benchmarks (bench/net) inside a private network namespace:
# discovery through an additional URL and through M-SEARCH next to one GET of
# the description, and the walk of a 5,000-track container on minidlna in
# pages of 200 and 1,000 next to a bare socket loop. With --rygel, also the
# walk on rygel, which keeps its connections alive (1,000 tracks, as rygel
# takes about a minute to scan them).
#
#   scripts/bench-net.sh [--rygel] [net_bench flags...]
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
cmake --build "$build" --target net_bench -j"$(nproc)" >/dev/null
bench="$build/bench/net/net_bench"

echo "== minidlna, 5000 tracks"
"$root/tests/netns-run.sh" "$bench" --server=minidlna --tracks=5000 "$@"
if [ "$rygel" = 1 ]; then
    echo "== rygel, 1000 tracks (walks only)"
    "$root/tests/netns-run.sh" "$bench" --server=rygel --tracks=1000 \
        --benchmark_filter='walk|page' "$@"
fi
