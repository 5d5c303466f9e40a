#!/bin/bash
# The shared library exports exactly the names of its version script, and
# takes every allocation from the tracking allocator.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e global: -e local: | tr -d ' ;' | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TDBRVW]/ {print $3}' | sed 's/@.*//' | grep -v '^VELDIR_1$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"; diff <(echo "$want") <(echo "$have") || true; exit 1
fi
undef=$(nm -uD "$lib" | awk '{print $2}' | sed 's/@.*//')
for sym in slab_dcalloc slab_dstrdup slab_cbcontext_free; do
  grep -qx "$sym" <<<"$undef" || { echo "$sym is not imported"; exit 1; }
done
for sym in UpnpapiCliInitializeEx2 UpnpapiCliActionAsync MiniXML_Parse debug_gethandle nbase_hostname strnstr; do
  grep -qx "$sym" <<<"$undef" || { echo "$sym is not resolved from the platform at run time"; exit 1; }
done
# Used when the platform has it, so that a device's own platform library
# without it still loads.
nm -uD "$lib" | grep -q ' w MiniXML_ParseInPlace$' || { echo "MiniXML_ParseInPlace is not imported weakly"; exit 1; }
for sym in malloc calloc realloc strdup strndup _Znwm _Znam _Znwj _Znaj; do
  if grep -qx "$sym" <<<"$undef"; then echo "$sym is imported: an allocation bypasses the tracking allocator"; exit 1; fi
done
if readelf -d "$lib" | grep -q SYMBOLIC; then echo "linked with -Bsymbolic"; exit 1; fi
readelf -d "$lib" | grep -q 'SONAME.*\[libveldir.so.1\]' || { echo "SONAME is not libveldir.so.1"; exit 1; }
echo "symbols ok: $(wc -l <<<"$want") exported"
