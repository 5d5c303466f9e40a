#!/bin/bash
# What veldir costs a device in flash and RAM, beside pupnp (libupnp and
# libixml) and GUPnP 1.6 with GUPnP-AV, all measured the same way in one run:
#
#   1. flash: the stripped size of each stack's own libraries for x86-64,
#      armhf and arm64, and of everything they need beyond glibc (the
#      closure of their DT_NEEDED entries), each library on its own line.
#      veldir's libraries come from the presets default, armhf and arm64,
#      stripped as Debian strips its packages; every other library is taken
#      from Debian 12's package for that architecture (apt-get download,
#      dpkg-deb -x), as shipped;
#   2. what an HTTP-only libcurl would weigh: Debian's curl source built for
#      each architecture with every protocol but HTTP, TLS and the optional
#      libraries left out, stripped the same way;
#   3. RAM: VmRSS and VmHWM of each stack's small browse client (bench/
#      footprint/*_browse.c) and of the veldir command-line client, sampled
#      every 20 ms until the program ends: idle with one server known (3 s),
#      and at the end of a walk of a 5,000-track container in pages of 200,
#      against minidlna in a private network namespace (x86-64 only: under
#      qemu-user the emulator's own memory would be counted).
#
#   scripts/bench-footprint.sh
#
# Run as root (prefix sudo otherwise): it installs what it needs (through
# scripts/setup.sh, and libupnp-dev, libgupnp-1.6-dev, libgupnp-av-1.0-dev,
# dpkg-dev and curl), downloads the packages into its work folder and starts the
# server in a namespace of its own. Knobs: VELDIR_BUILD_ROOT (default build/
# in the repo), FOOTPRINT_TRACKS (default 5000), FOOTPRINT_JOBS (default 6).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${VELDIR_BUILD_ROOT:-$root/build}
work=$build_root/footprint
tracks=${FOOTPRINT_TRACKS:-5000}
jobs=${FOOTPRINT_JOBS:-6}
name="veldir footprint"

# --- inside the namespace: the server and the resident memory -------------
if [ "${1:-}" = --in-namespace ]; then
    bench=$build_root/default/bench/footprint
    cli=$build_root/default/tools/veldir
    mkdir -p "$work/db"
    # Audio only, and a plain name: pupnp's XML parser refuses the raw '&'
    # that minidlna leaves in a friendly name such as the test harness's.
    settings=(port=8200 network_interface=lo "media_dir=A,$work/library/Music"
        "friendly_name=$name" uuid=7e1d0000-0000-4000-8000-0000000f0070 "db_dir=$work/db"
        "log_dir=$work" inotify=no notify_interval=900)
    printf '%s\n' "${settings[@]}" >"$work/minidlna.conf"
    rm -rf "$work/db"/* "$work/minidlna.log"
    minidlnad -f "$work/minidlna.conf" -P "$work/minidlna.pid" -S -R >"$work/minidlna.out" 2>&1 &
    server=$!
    trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
    url=http://127.0.0.1:8200/rootDesc.xml
    # minidlna answers while it scans: the walk starts once "All Music" (1$4)
    # holds every track.
    count_tracks() {
        curl -s -m 5 -X POST -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' \
            -H 'Content-Type: text/xml; charset="utf-8"' --data '<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>1$4</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' \
            http://127.0.0.1:8200/ctl/ContentDir 2>/dev/null | sed -n 's/.*<TotalMatches>\([0-9]*\)<.*/\1/p'
    }
    for _ in $(seq 1800); do
        [ "$(count_tracks)" = "$tracks" ] && break
        kill -0 "$server" 2>/dev/null || { cat "$work/minidlna.out" >&2; exit 1; }
        sleep 0.1
    done
    [ "$(count_tracks)" = "$tracks" ] ||
        { echo "footprint: minidlna did not list $tracks tracks within 180 s" >&2; exit 1; }
    # pupnp 1.8 starts only on an interface that is not loopback: one end of
    # a veth pair inside this namespace, with a documentation address.
    ip link add fp0 type veth peer name fp1
    ip addr add 192.0.2.10/32 dev fp0
    ip link set fp1 up
    ip link set fp0 up
    for _ in $(seq 100); do
        [ -z "$(ip -6 addr show dev fp0 tentative)" ] && break
        sleep 0.1
    done

    # Runs a client, samples its /proc status every 20 ms, and prints the
    # last VmRSS, RssAnon (its private part: heap, stacks) and VmHWM seen
    # (kB) with the client's own line. The rest of VmRSS is pages of the
    # program and its libraries, which processes share.
    measure() {
        local label=$1 out=$work/client.out rss=? anon=? hwm=? line
        shift
        "$@" >"$out" 2>&1 &
        local pid=$!
        while [ -r "/proc/$pid/status" ]; do
            line=$(awk '/^VmRSS|^VmHWM|^RssAnon/ {printf "%s %s ", $1, $2}' "/proc/$pid/status" 2>/dev/null) || true
            if [[ $line =~ VmHWM:\ ([0-9]+).*VmRSS:\ ([0-9]+).*RssAnon:\ ([0-9]+) ]]; then
                hwm=${BASH_REMATCH[1]} rss=${BASH_REMATCH[2]} anon=${BASH_REMATCH[3]}
            fi
            [ -n "$(awk '$1 == "State:" && $2 == "Z"' "/proc/$pid/status" 2>/dev/null)" ] && break
            sleep 0.02
        done
        local rc=0
        wait "$pid" || rc=$?
        printf 'RSS %-34s %6s %7s %6s  %s\n' "$label" "$rss" "$anon" "$hwm" \
            "$( [ $rc = 0 ] && tail -n 1 "$out" | cut -c1-60 || echo "FAILED ($rc): $(tail -n 1 "$out")")"
    }
    measure "veldir (veldir_browse)" "$bench/veldir_browse" idle 3
    measure "veldir (veldir_browse)" "$bench/veldir_browse" walk '1$4' 200
    # The same on an HTTP-only libcurl (built above): what Debian's libcurl
    # maps in beside it (OpenSSL, GnuTLS, ...) is gone from VmRSS.
    http_only=$work/curl/build-amd64/lib/.libs
    if [ -f "$http_only/libcurl.so.4" ]; then
        measure "veldir_browse, HTTP-only libcurl" env LD_LIBRARY_PATH="$http_only" "$bench/veldir_browse" idle 3
        measure "veldir_browse, HTTP-only libcurl" env LD_LIBRARY_PATH="$http_only" "$bench/veldir_browse" walk '1$4' 200
    fi
    measure "veldir (the CLI, servers)" "$cli" servers --watch --wait 3
    measure "veldir (the CLI, --json ls)" "$cli" --json ls "$name" '1$4' --page 200
    measure "pupnp" "$bench/pupnp_browse" fp0 "$url" idle 3
    measure "pupnp" "$bench/pupnp_browse" fp0 "$url" walk '1$4' 200
    measure "GUPnP + GUPnP-AV" "$bench/gupnp_browse" idle 3
    measure "GUPnP + GUPnP-AV" "$bench/gupnp_browse" walk '1$4' 200
    exit 0
fi

# --- on the host ------------------------------------------------------------
bash "$root/scripts/bench-setup.sh" footprint libupnp-dev libgupnp-1.6-dev libgupnp-av-1.0-dev dpkg-dev curl
mkdir -p "$work"

archs=(amd64 armhf arm64)
declare -A triple=([amd64]=x86_64-linux-gnu [armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu)
declare -A preset=([amd64]=default [armhf]=armhf [arm64]=arm64)
declare -A title=([amd64]=x86-64 [armhf]=armhf [arm64]=arm64)

echo "== building veldir's libraries (presets default, armhf, arm64)"
for a in "${archs[@]}"; do
    dir=$build_root/${preset[$a]}
    [ -f "$dir/CMakeCache.txt" ] || cmake --preset "${preset[$a]}" -B "$dir" >/dev/null
    targets=(veldir veldir_platform veldir_upnp)
    [ "$a" = amd64 ] && targets+=(veldir_cli veldir_browse pupnp_browse gupnp_browse)
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >/dev/null
done

# Strips a copy as Debian's dh_strip strips a shared library; prints its size.
stripped_size() {
    local a=$1 file=$2 copy=$work/stripped/$1/$(basename "$2")
    mkdir -p "$work/stripped/$a"
    cp -L "$file" "$copy"
    "${triple[$a]}-strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$copy"
    stat -c %s "$copy"
}

# Debian packages by soname, found through the native installation (the
# same package name serves every architecture); glibc's own are left out.
# Kept in a file: the closures run in subshells, and dpkg -S takes a while.
packages=$work/packages.txt
touch "$packages"
package_for() {
    local so=$1 found
    found=$(awk -v so="$so" '$1 == so { print $2; f = 1 } END { exit !f }' "$packages") && {
        echo "$found"
        return
    }
    found=$(dpkg -S "/usr/lib/x86_64-linux-gnu/$so" "/lib/x86_64-linux-gnu/$so" 2>/dev/null |
        head -n 1 | cut -d: -f1) || true
    echo "$so $found" >>"$packages"
    echo "$found"
}
is_glibc() { [ "$(package_for "$1")" = libc6 ] || [[ $1 == ld-linux* ]]; }

# Downloads and unpacks one package for one architecture (cached).
unpack() {
    local a=$1 p=$2 dir=$work/debs/$1
    [ -e "$dir/.$p" ] && return 0
    mkdir -p "$dir/root"
    (cd "$dir" && apt-get download -q "$p:$a" >/dev/null 2>&1) || return 1
    dpkg-deb -x "$(ls "$dir/${p}_"*"_$a.deb" "$dir/${p}_"*_all.deb 2>/dev/null | head -n 1)" "$dir/root"
    touch "$dir/.$p"
}

# The file of a soname in the unpacked packages of an architecture.
library_file() {
    local a=$1 so=$2 d
    for d in usr/lib lib; do
        [ -e "$work/debs/$a/root/$d/${triple[$a]}/$so" ] && {
            echo "$work/debs/$a/root/$d/${triple[$a]}/$so"
            return
        }
    done
}

needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# The bytes a library's loadable segments hold: its size without the
# padding that aligns them in the file (on arm64 up to 64 kB a library, as
# binutils 2.39 and later end the RELRO segment on a 64 kB boundary there;
# zeros that a compressed flash file system does not store).
load_bytes() {
    local sum=0 v
    while read -r v; do sum=$((sum + v)); done < <(readelf -lW "$1" | awk '$1 == "LOAD" { print $5 }')
    echo "$sum"
}

# closure ARCH FILE...: every soname beyond glibc that the files need,
# directly or through each other, one "soname size load-bytes" a line.
closure() {
    local a=$1 so f p
    shift
    local queue=() seen=" "
    for f in "$@"; do mapfile -t -O ${#queue[@]} queue < <(needed "$f"); done
    while [ ${#queue[@]} -gt 0 ]; do
        so=${queue[0]}
        queue=("${queue[@]:1}")
        [[ $seen == *" $so "* ]] && continue
        seen+="$so "
        is_glibc "$so" && continue
        p=$(package_for "$so")
        f=
        [ -n "$p" ] && unpack "$a" "$p" && f=$(library_file "$a" "$so")
        if [ -z "$f" ]; then
            echo "$so ? 0"
            continue
        fi
        echo "$so $(stat -L -c %s "$f") $(load_bytes "$f")"
        mapfile -t -O ${#queue[@]} queue < <(needed "$f")
    done
}

# Prints one table: rows of "label size-per-arch", a total line.
declare -A own_total all_total own_load all_load
kb() { [ "$1" = "?" ] && echo "?" || echo "$(( ($1 + 512) / 1024 ))"; }
report_stack() {
    local stack=$1 a so size f
    shift
    echo
    echo "== $stack"
    printf '%-34s %10s %10s %10s\n' "library (kB, stripped)" x86-64 armhf arm64
    declare -A row=()
    local -a order=()
    local own=" "
    for f in "$@"; do
        case $f in
        build:*) own+="$(readelf -d "$build_root/default/${f#build:}" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p') " ;;
        *) own+="$f " ;;
        esac
    done
    for a in "${archs[@]}"; do
        own_total[$stack,$a]=0
        own_load[$stack,$a]=0
        local files=()
        for f in "$@"; do
            case $f in
            build:*)
                f=${f#build:}
                local lib=$build_root/${preset[$a]}/$f
                size=$(stripped_size "$a" "$lib")
                own_load[$stack,$a]=$((own_load[$stack,$a] + $(load_bytes "$work/stripped/$a/$(basename "$lib")")))
                files+=("$lib")
                so=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
                ;;
            *)
                so=$f
                unpack "$a" "$(package_for "$so")" || true
                local found
                found=$(library_file "$a" "$so")
                size=$( [ -n "$found" ] && stat -L -c %s "$found" || echo "?")
                [ -n "$found" ] && files+=("$found") &&
                    own_load[$stack,$a]=$((own_load[$stack,$a] + $(load_bytes "$found")))
                ;;
            esac
            [ -n "${row[$so]+x}" ] || order+=("$so")
            row[$so]+="$size "
            [ "$size" != "?" ] && own_total[$stack,$a]=$((own_total[$stack,$a] + size))
        done
        all_total[$stack,$a]=${own_total[$stack,$a]}
        all_load[$stack,$a]=${own_load[$stack,$a]}
        local load
        while read -r so size load; do
            [[ $own == *" $so "* ]] && continue
            [ -n "${row[$so]+x}" ] || order+=("~$so")
            row[$so]+="$size "
            [ "$size" != "?" ] && all_total[$stack,$a]=$((all_total[$stack,$a] + size))
            all_load[$stack,$a]=$((all_load[$stack,$a] + load))
        done < <(closure "$a" "${files[@]}")
    done
    local key shown
    for key in "${order[@]}"; do
        shown=${key#\~}
        read -r -a sizes <<<"${row[$shown]}"
        printf '%-34s %10s %10s %10s\n' "$( [ "$key" != "$shown" ] && echo "  + $shown" || echo "$shown")" \
            "$(kb "${sizes[0]:-?}")" "$(kb "${sizes[1]:-?}")" "$(kb "${sizes[2]:-?}")"
    done
    printf '%-34s %10s %10s %10s\n' "its own libraries" "$(kb "${own_total[$stack,amd64]}")" \
        "$(kb "${own_total[$stack,armhf]}")" "$(kb "${own_total[$stack,arm64]}")"
    printf '%-34s %10s %10s %10s\n' "  without alignment padding" "$(kb "${own_load[$stack,amd64]}")" \
        "$(kb "${own_load[$stack,armhf]}")" "$(kb "${own_load[$stack,arm64]}")"
    printf '%-34s %10s %10s %10s\n' "all beyond glibc" "$(kb "${all_total[$stack,amd64]}")" \
        "$(kb "${all_total[$stack,armhf]}")" "$(kb "${all_total[$stack,arm64]}")"
    printf '%-34s %10s %10s %10s\n' "  without alignment padding" "$(kb "${all_load[$stack,amd64]}")" \
        "$(kb "${all_load[$stack,armhf]}")" "$(kb "${all_load[$stack,arm64]}")"
}

echo "== flash: sizes in kB (1024 bytes); '+' marks what a stack pulls in beyond its own"
report_stack veldir build:src/libveldir.so.1.0.0 build:platform/libveldir_platform.so.1.0.0 \
    build:platform/upnp/libveldir_upnp.so.1.0.0
report_stack pupnp libupnp.so.13 libixml.so.10
report_stack "GUPnP 1.6 + GUPnP-AV" libgupnp-1.6.so.0 libgupnp-av-1.0.so.3 libgssdp-1.6.so.0 \
    libsoup-3.0.so.0 libglib-2.0.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libxml2.so.2

# --- an HTTP-only libcurl ---------------------------------------------------
echo
echo "== libcurl with HTTP alone (Debian's curl source, every other protocol, TLS and"
echo "   the optional libraries left out), stripped as above, beside Debian's libcurl.so.4"
src=$work/curl
if [ ! -d "$src/source" ]; then
    # deb-src may not be configured: a sources list of this run's own, and
    # apt's state for it in the work folder, leave the machine's as it is.
    mkdir -p "$src/lists/partial"
    printf 'deb-src http://deb.debian.org/debian bookworm main\ndeb-src http://deb.debian.org/debian-security bookworm-security main\n' \
        >"$src/sources.list"
    apt_src=(-o Dir::Etc::SourceList="$src/sources.list" -o Dir::Etc::SourceParts=-
        -o Dir::State::Lists="$src/lists" -o APT::Sandbox::User=root)
    if apt-get "${apt_src[@]}" update -q >"$src/apt.log" 2>&1 &&
        (cd "$src" && apt-get "${apt_src[@]}" source --download-only curl >>"$src/apt.log" 2>&1); then
        (cd "$src" && dpkg-source --no-check -x curl_*.dsc source >>"$src/apt.log" 2>&1)
    fi
fi
if [ -d "$src/source" ]; then
    for a in "${archs[@]}"; do
        out=$src/build-$a
        if [ ! -f "$out/lib/.libs/libcurl.so.4" ]; then
            rm -rf "$out" && mkdir -p "$out"
            (cd "$out" && "$src/source/configure" --host="${triple[$a]}" --enable-shared --disable-static \
                --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
                --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
                --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-ntlm \
                --disable-ntlm-wb --disable-alt-svc --disable-hsts --disable-doh --disable-netrc \
                --disable-progress-meter --disable-unix-sockets --disable-mime --disable-verbose \
                --disable-crypto-auth --disable-tls-srp --disable-cookies --disable-dateparse \
                --disable-headers-api --without-ssl --without-libidn2 --without-libpsl \
                --without-nghttp2 --without-brotli --without-zstd --without-zlib --without-librtmp \
                --without-libssh2 --without-libgsasl --enable-threaded-resolver \
                >"$out/configure.log" 2>&1 && make -C lib -j "$jobs" >"$out/make.log" 2>&1) ||
                echo "footprint: the HTTP-only libcurl did not build for $a (see $out)"
        fi
    done
    printf '%-34s %10s %10s %10s\n' "library (kB, stripped)" x86-64 armhf arm64
    line=()
    for a in "${archs[@]}"; do
        f=$src/build-$a/lib/.libs/libcurl.so.4
        line+=("$( [ -f "$f" ] && kb "$(stripped_size "$a" "$f")" || echo "?")")
    done
    printf '%-34s %10s %10s %10s\n' "libcurl, HTTP only" "${line[@]}"
    line=()
    for a in "${archs[@]}"; do
        f=$src/build-$a/lib/.libs/libcurl.so.4
        if [ -f "$f" ]; then
            extra=$(closure "$a" "$f" | awk '$2 != "?" { s += $2 } END { print s + 0 }')
            line+=("$(kb "$extra")")
        else
            line+=("?")
        fi
    done
    printf '%-34s %10s %10s %10s\n' "  what it needs beyond glibc" "${line[@]}"
    line=()
    for a in "${archs[@]}"; do
        unpack "$a" libcurl4 || true
        f=$(library_file "$a" libcurl.so.4)
        line+=("$( [ -n "$f" ] && kb "$(stat -L -c %s "$f")" || echo "?")")
    done
    printf '%-34s %10s %10s %10s\n' "Debian's libcurl.so.4" "${line[@]}"
else
    echo "footprint: Debian's curl source could not be fetched (see $src/apt.log)"
fi

# --- resident memory --------------------------------------------------------
echo
echo "== RAM (x86-64): kB as the kernel counts them; 'idle' is 3 s with the server known,"
echo "   'walk' the end of a walk of $tracks tracks in pages of 200"
rm -rf "$work/library"
"$root/scripts/media-library.sh" "$work/library" "$tracks" >/dev/null
printf 'RSS %-34s %6s %7s %6s  %s\n' "client" VmRSS RssAnon VmHWM "its last line"
VELDIR_BUILD_ROOT=$build_root "$root/tests/netns-run.sh" "$0" --in-namespace
