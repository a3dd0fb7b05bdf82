#!/usr/bin/env bash
# Checks a tool's standard options: --help prints the usage on stdout and
# exits 0, --version prints the version line and exits 0, and each unknown
# option prints the same usage on stderr, nothing on stdout, and exits with
# the tool's documented status.
#
#   tools/check-options.sh TOOL VERSION_LINE STATUS [UNKNOWN_OPTION...]
#
# UNKNOWN_OPTION: the options tried as unknown (default --no-such-option).
set -uo pipefail
[ $# -ge 3 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
tool=$1 version=$2 status=$3
shift 3
[ $# -gt 0 ] || set -- --no-such-option
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

# run NAME ARGS...: stdout, stderr and status into $work/NAME.*
run() {
    local name=$1
    shift
    "$tool" "$@" > "$work/$name.out" 2> "$work/$name.err" < /dev/null
    echo $? > "$work/$name.status"
}

run help --help
[ "$(cat "$work/help.status")" = 0 ] || fail "--help exits with $(cat "$work/help.status")"
[ -s "$work/help.err" ] && fail "--help writes on stderr: $(cat "$work/help.err")"
grep -qi "^usage: .*$(basename "$tool")" "$work/help.out" || fail "--help prints no usage line"

run version --version
[ "$(cat "$work/version.status")" = 0 ] || fail "--version exits with $(cat "$work/version.status")"
[ "$(cat "$work/version.out")" = "$version" ] ||
    fail "--version prints '$(cat "$work/version.out")', not '$version'"
[ -s "$work/version.err" ] && fail "--version writes on stderr"

for option in "$@"; do
    run unknown "$option"
    [ "$(cat "$work/unknown.status")" = "$status" ] ||
        fail "$option exits with $(cat "$work/unknown.status"), not $status"
    [ -s "$work/unknown.out" ] && fail "$option writes on stdout"
    cmp -s "$work/unknown.err" "$work/help.out" || fail "$option does not print the usage on stderr"
done
[ "$failed" = 0 ] && echo "PASSED: $(basename "$tool") --help, --version, $*"
exit "$failed"
