#!/bin/bash
# Builds tools/example/browse_root.c against an installed veldir as an
# application or a firmware build would, once through pkg-config and once
# through find_package(veldir), and runs both against minidlna in a private
# network namespace. A native build is installed into a prefix of its own; a
# cross build is staged into a sysroot (DESTDIR) and read through it, and its
# programs run under the emulator. Run by ctest (label install) with:
#
#   VELDIR_BUILD       the build tree to install
#   VELDIR_SOURCE      the source tree
#   VELDIR_WORK        a scratch folder, emptied first
#   VELDIR_CC          the C compiler of the build
#   VELDIR_TOOLCHAIN   the toolchain file of a cross build, else empty
#   VELDIR_EMULATOR    the emulator of a cross build, else empty
#   VELDIR_SERVE       the serve-media program of the build
set -euo pipefail
build=$VELDIR_BUILD src=$VELDIR_SOURCE work=$VELDIR_WORK cc=$VELDIR_CC
toolchain=${VELDIR_TOOLCHAIN:-} emulator=${VELDIR_EMULATOR:-}
fail() {
    echo "install test: $*" >&2
    exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cached CMAKE_INSTALL_PREFIX)
libdir=$(cached CMAKE_INSTALL_LIBDIR)

rm -rf "$work"
mkdir -p "$work"
if [ -z "$toolchain" ]; then
    prefix=$work/prefix
    root=$prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    unset PKG_CONFIG_SYSROOT_DIR
    find=(-DCMAKE_PREFIX_PATH="$prefix")
else
    stage=$work/stage
    root=$stage$prefix
    DESTDIR=$stage cmake --install "$build" >"$work/install.log"
    # As a firmware build reads its sysroot.
    export PKG_CONFIG_SYSROOT_DIR=$stage
    find=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$stage"
        -DCMAKE_PREFIX_PATH="$prefix")
fi
export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
for f in "$root/$libdir/pkgconfig/veldir.pc" "$root/$libdir/cmake/veldir/veldirConfig.cmake" \
    "$root/include/veldir.h" "$root/include/veldir/platform/upnpapi.h"; do
    [ -f "$f" ] || fail "$f was not installed"
done
# What was installed must not lead back into the build or the source tree
# (the prefix itself aside, which lies inside the build tree here).
for f in "$root/$libdir/pkgconfig"/* "$root/$libdir/cmake/veldir"/*; do
    if sed "s|$root||g" "$f" | grep -qF -e "$build" -e "$src"; then
        fail "$f names the build or the source tree"
    fi
done

example=$src/tools/example/browse_root.c
# shellcheck disable=SC2046 # pkg-config's output is a list of words
"$cc" -Wall -Wextra -Werror $(pkg-config --cflags veldir) "$example" \
    -o "$work/browse_root_pc" $(pkg-config --libs veldir) -lpthread ||
    fail "browse_root.c did not build through pkg-config"
echo "pkg-config: $(pkg-config --modversion veldir), $(pkg-config --cflags --libs veldir)"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DEXAMPLE="$example" "${find[@]}" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(veldir) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "browse_root.c did not build through find_package"; }
grep -F "veldir_DIR:PATH=$root/$libdir/cmake/veldir" "$work/consumer/CMakeCache.txt" >/dev/null ||
    fail "find_package found another veldir: $(grep veldir_DIR "$work/consumer/CMakeCache.txt")"

# Both programs list the root of minidlna, with the installed libraries.
# shellcheck disable=SC2086 # the emulator is a command with its arguments
run="env LD_LIBRARY_PATH=$root/$libdir ${emulator:+$emulator -E LD_LIBRARY_PATH=$root/$libdir}"
"$src/tests/netns-run.sh" ${emulator:+--emulated $emulator} "$VELDIR_SERVE" minidlna --tracks 3 -- \
    sh -c "$run '$work/browse_root_pc' 30 && $run '$work/consumer/browse_root' 30" \
    >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "a program failed against minidlna"; }
cat "$work/run.log"
[ "$(grep -c '^server: ' "$work/run.log")" = 2 ] || fail "a program did not find the server"
[ "$(grep -cE '^[0-9]+ of [0-9]+$' "$work/run.log")" = 2 ] || fail "a program did not list the root"
echo "install test: both programs built against $root and listed the server's root"
