#!/bin/bash
# Cross-compiles the library's objects, the platform layer and the public
# header for 32-bit ARM (armhf), where pointers are 4 bytes and plain char
# is unsigned: the compile-time checks of the device description's word
# positions must hold there with the byte offsets 44, 48, 52, 60 and 64 that
# the stack's record has on the devices. Installs g++-arm-linux-gnueabihf
# with apt-get when it is missing (needs root then). Compiles only; nothing
# runs. Not part of CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=arm-linux-gnueabihf-g++
cc=arm-linux-gnueabihf-gcc

if ! command -v "$cxx" >/dev/null; then
    if [ "$(id -u)" != 0 ]; then
        echo "armhf-check: $cxx is missing; run as root to install g++-arm-linux-gnueabihf" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q g++-arm-linux-gnueabihf
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
warnings=(-Wall -Wextra -Werror -Wshadow -Wformat=2 -Wundef)
includes=(-I"$root/include" -I"$root/platform" -I"$root/src")

# The absolute offsets, beside the word-index checks that the library itself
# makes in src/veldir.cpp.
cat >"$out/offsets.cpp" <<'EOF'
#include <cstddef>
#include "upnpapi.h"
static_assert(sizeof(void *) == 4, "not a 32-bit build");
static_assert(offsetof(UPNPAPI_DEVICE_DESC, friendlyName) == 44);
static_assert(offsetof(UPNPAPI_DEVICE_DESC, udn) == 48);
static_assert(offsetof(UPNPAPI_DEVICE_DESC, iconURL) == 52);
static_assert(offsetof(UPNPAPI_DEVICE_DESC, ipv4) == 60);
static_assert(offsetof(UPNPAPI_DEVICE_DESC, service) == 64);
EOF

status=0
compile() {
    local label=$1
    shift
    if "$@"; then
        echo "armhf: $label ok"
    else
        echo "armhf: $label FAILED"
        status=1
    fi
}

compile "device description offsets" \
    "$cxx" -std=c++20 "${warnings[@]}" "${includes[@]}" -c "$out/offsets.cpp" -o "$out/offsets.o"
for f in "$root"/src/*.cpp; do
    compile "src/$(basename "$f")" "$cxx" -std=c++20 -O2 "${warnings[@]}" "${includes[@]}" \
        -fno-exceptions -fno-rtti -fPIC -c "$f" -o "$out/$(basename "$f").o"
done
for f in "$root"/platform/*.cpp; do
    compile "platform/$(basename "$f")" "$cxx" -std=c++20 -O2 "${warnings[@]}" "${includes[@]}" \
        -fPIC -c "$f" -o "$out/platform-$(basename "$f").o"
done
compile "include/veldir.h as C99" \
    "$cc" -std=c99 -pedantic "${warnings[@]}" -I"$root/include" -c "$root/src/header_c99.c" \
    -o "$out/header_c99.o"
exit $status
