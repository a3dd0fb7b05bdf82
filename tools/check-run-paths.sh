#!/usr/bin/env bash
# Checks that programs and libraries of the suite never look for a library in
# the directory they are started from: no run path of theirs has an empty or
# relative entry (the loader reads an empty one as the current directory),
# and each program given after --programs starts with --version from a
# directory that holds an unusable file under the name of every library it
# needs.
#
#   tools/check-run-paths.sh FILE... [--programs PROGRAM...]
set -uo pipefail
[ $# -ge 1 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

files=() programs=()
while [ $# -gt 0 ]; do
    if [ "$1" = --programs ]; then
        shift
        programs=("$@")
        break
    fi
    files+=("$1")
    shift
done

for file in "${files[@]}" "${programs[@]}"; do
    [ -f "$file" ] || { fail "$file is missing"; continue; }
    paths=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    # Every entry, empty ones included, one a line.
    if awk -F: '{ for (i = 1; i <= NF; ++i) print $i }' <<< "$paths" |
        grep -qvE '^(/|\$ORIGIN$|\$ORIGIN/)'; then
        fail "$file: the run path [$paths] has an empty or relative entry"
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "${programs[@]}"; do
    program=$(realpath "$program")
    directory=$work/$(basename "$program")
    mkdir -p "$directory"
    for library in $(ldd "$program" | awk '$2 == "=>" { print $1 }'); do
        printf 'not a library\n' > "$directory/$library"
    done
    if ! (cd "$directory" && "$program" --version > /dev/null 2> "$work/err"); then
        fail "$program does not start from a directory of look-alike libraries: $(cat "$work/err")"
    fi
done
exit $failed
