#!/bin/bash
# Installs everything that the build, the tests, the benchmarks and the demo
# need, with apt-get (Debian 12), the cross stages' compilers, qemu-user and
# the armhf and arm64 libraries included (Debian's multiarch: the foreign
# architectures are added first). Idempotent: when every package is present
# it only checks, and returns at once. Needs root (sudo is used when it is
# there and the caller is not root).
#
# The media servers that the integration tests run (minidlna, gerbera,
# rygel) are installed with services held back: a policy-rc.d that refuses
# every start is in place during the install, so that no server begins to
# serve on the real network. The tests start them only inside network
# namespaces of their own.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ gcc pkg-config binutils clang-format
    # fuzzing and the sanitizers
    clang libclang-rt-14-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the reference parsers of the differential tests and benchmarks
    libexpat1-dev libxml2-dev libgupnp-av-1.0-dev
    # the UPnP stack's HTTP client
    libcurl4-openssl-dev
    # the command-line client
    libcli11-dev nlohmann-json3-dev
    # real servers, and the media files they serve
    minidlna gerbera rygel ffmpeg imagemagick python3
    # private network namespaces
    iproute2 util-linux
    # the manual pages are checked with groff
    groff-base
    # the cross presets armhf and arm64: compilers, the emulator that runs
    # their tests, and the target's libraries (CLI11 and nlohmann-json are
    # header-only and serve every architecture)
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
)
foreign=(armhf arm64)
for arch in "${foreign[@]}"; do
    packages+=(libcurl4-openssl-dev:"$arch" libgtest-dev:"$arch" libgmock-dev:"$arch"
        libexpat1-dev:"$arch" libbenchmark-dev:"$arch" libstdc++6:"$arch")
done

missing=()
native=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
    # Once a package is there for armhf or arm64 too, its bare name stands for
    # every instance, and the query answers for each: the native one (or the
    # architecture-independent one) must be among them.
    case $p in
    *:*) want="install ok installed ${p#*:}" ;;
    *) want="install ok installed ($native|all)" ;;
    esac
    dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null | grep -qxE "$want" ||
        missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#packages[@]} packages are installed"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
    echo "setup: needs root to install: ${missing[*]}" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
known=$(dpkg --print-foreign-architectures)
for arch in "${foreign[@]}"; do
    grep -qx "$arch" <<<"$known" || dpkg --add-architecture "$arch"
done
policy=/usr/sbin/policy-rc.d
saved=
if [ -e "$policy" ]; then
    saved=$(mktemp)
    cp -p "$policy" "$saved"
fi
restore() {
    if [ -n "$saved" ]; then
        mv -f "$saved" "$policy"
    else
        rm -f "$policy"
    fi
}
trap restore EXIT
printf '#!/bin/sh\n# Written by veldir scripts/setup.sh during an install: start no service.\nexit 101\n' \
    >"$policy"
chmod 755 "$policy"

export DEBIAN_FRONTEND=noninteractive
# A mirror that stumbles once should not fail the whole run.
for attempt in 1 2 3; do
    # Another apt-get on the machine holds the lock for a while at most.
    if apt-get update -q && apt-get install -y -q -o DPkg::Lock::Timeout=300 "${missing[@]}"; then
        break
    fi
    [ "$attempt" = 3 ] && { echo "setup: apt-get failed" >&2; exit 1; }
    sleep 15
done

# A package whose service was started by other means than invoke-rc.d is
# stopped again (systemd is absent in containers; this is a safeguard).
for service in minidlna gerbera rygel; do
    if command -v systemctl >/dev/null && systemctl is-active --quiet "$service" 2>/dev/null; then
        systemctl stop "$service" || true
    fi
done
echo "setup: done"
