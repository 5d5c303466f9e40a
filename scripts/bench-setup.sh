#!/bin/bash
# What a benchmark that runs as root needs before it builds: the project's
# packages (scripts/setup.sh) and the further Debian packages named, each
# installed only when missing.
#
#   scripts/bench-setup.sh NAME PACKAGE...
#
# NAME is the benchmark's, for the message when not run as root.
set -euo pipefail
name=$1
shift
if [ "$(id -u)" != 0 ]; then
    echo "$name: needs root for the packages and the namespace; run as root (or with sudo)" >&2
    exit 1
fi
bash "$(dirname "$0")/setup.sh" >/dev/null
extra=()
for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || extra+=("$p")
done
if [ ${#extra[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "${extra[@]}" >/dev/null
fi
