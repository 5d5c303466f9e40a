#!/bin/bash
# Discovery by SSDP beside GUPnP 1.6 and pupnp, in one run: minidlna serves
# a small library on two interfaces of a private network namespace (loopback,
# and one end of a veth pair with an address of its own; the other end, with
# another address, stays in the same namespace), and the small clients of
# bench/footprint, each started as a fresh process in its discover mode, time
# their own start to their learning of the server:
#
#   veldir   veldir_init_ex to device_added, SSDP on every interface with
#            loopback (veldir_browse);
#   GUPnP    the start of a control point for media servers through a context
#            manager, as GUPnP's applications start one, to
#            device-proxy-available (gupnp_browse);
#   pupnp    UpnpSearchAsync to the search result (pupnp_browse); pupnp 1.8
#            starts on an interface other than loopback and searches there.
#
# The clients run in rounds, each round in another of the six orders of the
# three, so that the machine's drift falls on each alike; the script prints
# every round and the medians, the address each client's record names, and
# whether one Browse there was answered.
#
#   scripts/bench-discovery.sh [ROUNDS]      (default 15)
#
# Run as root (prefix sudo otherwise): it installs what it needs (through
# scripts/setup.sh, and libupnp-dev, libgupnp-1.6-dev and
# libgupnp-av-1.0-dev) and starts the server in a namespace of its own.
# Knobs: VELDIR_BUILD_ROOT (default build/ in the repo);
# DISCOVERY_GUPNP_IFACES, interfaces to give the GUPnP client a context each
# instead of the context manager (e.g. "lo vd0").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${VELDIR_BUILD_ROOT:-$root/build}
work=$build_root/discovery
rounds=${1:-15}

# --- inside the namespace ----------------------------------------------------
if [ "${2:-}" = --in-namespace ]; then
    bench=$build_root/default/bench/footprint
    # pupnp binds the interface's IPv6 link-local address, which is of no use
    # while still tentative; this namespace's own setting.
    for conf in all default; do echo 0 >"/proc/sys/net/ipv6/conf/$conf/accept_dad"; done
    ip link add vd0 type veth peer name vd1
    ip addr add 10.77.0.1/24 dev vd0
    ip addr add 10.77.0.2/24 dev vd1
    ip link set vd0 up multicast on
    ip link set vd1 up multicast on
    mkdir -p "$work/db"
    rm -rf "$work/db"/* "$work/minidlna.log"
    settings=(port=8200 network_interface=lo,vd0 "media_dir=A,$work/library/Music"
        "friendly_name=Lab minidlna" uuid=76656c64-6972-4d15-8000-000000000015 "db_dir=$work/db"
        "log_dir=$work"
        inotify=no notify_interval=900 enable_tivo=no)
    printf '%s\n' "${settings[@]}" >"$work/minidlna.conf"
    minidlnad -S -R -f "$work/minidlna.conf" -P "$work/minidlna.pid" >"$work/minidlna.out" 2>&1 &
    server=$!
    trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
    # minidlna scans in a child process: the runs start once the description
    # answers and the scan is over, so that it takes no CPU from them.
    for _ in $(seq 300); do
        curl -s -m 1 -o /dev/null http://127.0.0.1:8200/rootDesc.xml &&
            [ -z "$(ps -o pid= --ppid "$server")" ] && break
        kill -0 "$server" 2>/dev/null || { cat "$work/minidlna.out" >&2; exit 1; }
        sleep 0.1
    done
    [ -z "$(ps -o pid= --ppid "$server")" ] ||
        { echo "discovery: minidlna did not finish its scan within 30 s" >&2; exit 1; }

    read -r -a gupnp_ifaces <<<"${DISCOVERY_GUPNP_IFACES:-}"
    declare -A command=(
        [veldir]="$bench/veldir_browse discover"
        [gupnp]="$bench/gupnp_browse discover ${gupnp_ifaces[*]}"
        [pupnp]="$bench/pupnp_browse vd1 discover")
    clients=()
    for c in veldir gupnp pupnp; do
        [ -x "${command[$c]%% *}" ] && clients+=("$c")
    done
    # One line per run: "client ms where browse-status", or "client FAILED".
    run() {
        local line
        line=$(${command[$1]} 2>&1 | tail -n 1) || true
        if [[ $line =~ ^$1:\ found\ in\ ([0-9.]+)\ ms\ at\ ([^,]*),\ browse\ (.*)$ ]]; then
            echo "$1 ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
        else
            echo "$1 FAILED ${line:-}"
        fi
        # minidlna's answers to the searches this client left behind (its
        # repeats) are over before the next one starts.
        sleep 0.5
    }
    for c in "${clients[@]}"; do run "$c" >/dev/null; done  # warm the caches
    orders=("0 1 2" "2 0 1" "1 2 0" "2 1 0" "0 2 1" "1 0 2")
    results=$work/results.txt
    : >"$results"
    for r in $(seq "$rounds"); do
        read -r -a order <<<"${orders[$(((r - 1) % 6))]}"
        for i in "${order[@]}"; do
            [ "$i" -lt "${#clients[@]}" ] && run "${clients[$i]}" | sed "s/^/$r /" >>"$results"
        done
    done
    printf '%-7s %9s %17s  %s\n' client median range "runs (ms), in round order"
    for c in "${clients[@]}"; do
        awk -v c="$c" '$2 == c && $3 != "FAILED" { print $3 }' "$results" | sort -n >"$work/$c.sorted"
        n=$(wc -l <"$work/$c.sorted")
        failed=$(awk -v c="$c" '$2 == c && $3 == "FAILED"' "$results" | wc -l)
        if [ "$n" = 0 ]; then
            printf '%-7s %9s\n' "$c" "FAILED"
            continue
        fi
        median=$(awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }' "$work/$c.sorted")
        range="$(head -n 1 "$work/$c.sorted") to $(tail -n 1 "$work/$c.sorted")"
        runs=$(awk -v c="$c" '$2 == c { printf "%s ", $3 }' "$results")
        printf '%-7s %9.1f %17s  %s\n' "$c" "$median" "$range" "$runs"
        [ "$failed" = 0 ] || printf '%-7s %d runs FAILED\n' "" "$failed"
    done
    echo
    echo "where each client's record points (runs: address or location, Browse there):"
    awk '$3 != "FAILED" { $1 = ""; $3 = ""; print }' "$results" | sort | uniq -c
    awk '$3 == "FAILED"' "$results"
    exit 0
fi

# --- on the host ---------------------------------------------------------------
bash "$root/scripts/bench-setup.sh" discovery libupnp-dev libgupnp-1.6-dev libgupnp-av-1.0-dev curl
dir=$build_root/default
[ -f "$dir/CMakeCache.txt" ] || cmake --preset default -B "$dir" >/dev/null
# A configure from before the packages were there finds them now.
cmake "$dir" >/dev/null
cmake --build "$dir" -j 6 --target veldir_browse gupnp_browse pupnp_browse >/dev/null
mkdir -p "$work"
rm -rf "$work/library"
"$root/scripts/media-library.sh" "$work/library" 20 --photos 0 --videos 0 >/dev/null
echo "== discovery by SSDP: minidlna $(dpkg-query -W -f='${Version}' minidlna 2>/dev/null) on lo" \
    "and vd0 (10.77.0.1) of one namespace, $rounds rounds, each client a fresh process"
VELDIR_BUILD_ROOT=$build_root "$root/tests/netns-run.sh" "$0" "$rounds" --in-namespace
