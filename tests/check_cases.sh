#!/bin/bash
# The data files of the tests and the fuzz seeds are each kept once: no two
# hold the same bytes, and every line of tests/cases/same-bytes.txt reads a
# path that is not a file of its own from a file that is.
set -uo pipefail
root=$1
cd "$root" || exit 1
status=0
same=$(find tests/cases fuzz/corpus fuzz/stack/corpus -type f -print0 | xargs -0 md5sum | sort |
       awk '{ if ($1 == last) print prev "\n" $2; last = $1; prev = $2 }' | sort -u)
if [ -n "$same" ]; then
    echo "files that hold the same bytes (keep one, name the others in tests/cases/same-bytes.txt):"
    echo "$same"
    status=1
fi
while read -r read kept rest; do
    case $read in '' | '#'*) continue ;; esac
    if [ -z "$kept" ] || [ -n "$rest" ]; then
        echo "same-bytes.txt: not two paths: $read $kept $rest"; status=1; continue
    fi
    [ -e "tests/cases/$read" ] && { echo "same-bytes.txt: $read is a file of its own"; status=1; }
    [ -f "tests/cases/$kept" ] || { echo "same-bytes.txt: $kept is not there"; status=1; }
done <tests/cases/same-bytes.txt
exit $status
