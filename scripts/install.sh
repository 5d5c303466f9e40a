#!/bin/bash
# Builds the default preset (release with debug info) without tests and
# benchmarks, and installs libveldir.so.1, its platform libraries, the
# public header and the command-line client with cmake --install.
#
#   scripts/install.sh                     # into /usr/local, as root
#   PREFIX=/opt/veldir scripts/install.sh
#
# Run as root (prefix sudo otherwise) for /usr/local and for the packages.
# DESTDIR stages the install for a firmware image, as cmake --install does.
#
# Runs scripts/setup.sh first, so it works on a fresh machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
build=${VELDIR_BUILD_DIR:-$root/build/install}

bash "$root/scripts/setup.sh"
cmake --preset default -B "$build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DVELDIR_TESTS=OFF -DVELDIR_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
cmake --install "$build"
staged=${DESTDIR:-}
if [ -z "$staged" ] && [ "$(id -u)" = 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi
echo "install: veldir is installed under $staged$prefix:"
ls "$staged$prefix/lib"/libveldir* "$staged$prefix/include/veldir.h" 2>/dev/null || true
[ -x "$staged$prefix/bin/veldir" ] && echo "  the command-line client: $staged$prefix/bin/veldir"
echo "install: to see it at work against a media server in a private network namespace,"
echo "         run the demo as root: scripts/demo.sh"
