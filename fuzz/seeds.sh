#!/bin/bash
# Copies the seeds of one fuzz target into a folder, for a run by hand:
#   fuzz/seeds.sh didl /tmp/me/didl && build/fuzz/fuzz/didl_fuzz /tmp/me/didl
# The seeds are the files that fuzz/corpus/<name>.seeds names, one shell
# pattern a line, relative to the repository ('#' starts a comment). Each copy
# is named after its path, so that files of one name from several folders all
# stay. Fails when there is no list, or when a line matches no file (a capture
# that moved would otherwise leave its target without those seeds unnoticed).
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 NAME FOLDER" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
name=$1 into=$2
list=$root/fuzz/corpus/$name.seeds
[ -f "$list" ] || { echo "seeds: no $list" >&2; exit 1; }
mkdir -p "$into" || exit 1
status=0
while IFS= read -r line; do
    pattern=${line%%#*}
    pattern=${pattern%"${pattern##*[![:space:]]}"}
    [ -n "$pattern" ] || continue
    matched=0
    for file in "$root"/$pattern; do
        [ -f "$file" ] || continue
        relative=${file#"$root"/}
        cp "$file" "$into/${relative//\//_}" || status=1
        matched=1
    done
    if [ $matched -eq 0 ]; then
        echo "seeds: $name.seeds: no file matches $pattern" >&2
        status=1
    fi
done <"$list"
exit $status
