#!/bin/bash
# Runs a command inside a private network namespace of its own whose only
# interface is a loopback that carries multicast: whatever the command sends,
# SSDP included, cannot leave the machine. Needs root.
#
#   tests/netns-run.sh [--emulated] COMMAND...
#
# --emulated: COMMAND runs under qemu-user, which does not pass IP_MULTICAST_IF
# on to the kernel (qemu 7.2 refuses the option). Without it a datagram to the
# multicast group leaves from 0.0.0.0, and minidlna answers such an M-SEARCH
# with a LOCATION on 0.0.0.0; the group's route then names loopback's address
# as the source, as the option would have.
set -euo pipefail
if [ "${VELDIR_IN_NETNS:-}" != 1 ]; then
    exec unshare --net env VELDIR_IN_NETNS=1 "$0" "$@"
fi
source=()
if [ "${1:-}" = --emulated ]; then
    source=(src 127.0.0.1)
    shift
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo "${source[@]}" 2>/dev/null || true
exec "$@"
