#!/bin/bash
# Runs a command inside a private network namespace of its own whose only
# interface is a loopback that carries multicast: whatever the command sends,
# SSDP included, cannot leave the machine. Needs root.
set -euo pipefail
if [ "${VELDIR_IN_NETNS:-}" != 1 ]; then
    exec unshare --net env VELDIR_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
exec "$@"
