#!/usr/bin/env bash
# .ci/map-example.sh reference DIR SYSROOT WORKSPACE COMMAND...
# .ci/map-example.sh compare DIR SYSROOT WORKSPACE COMMAND...
#
# Maps a copy of the bundled example (examples/sample-build) with COMMAND (a
# korvane, or tools/wine-run.sh and a korvane.exe) and the host paths SYSROOT
# and WORKSPACE, and fails unless it printed nothing, ended with status 0 and
# removed the query. "reference" makes that copy at DIR, with the tested
# build's korvane, and checks that it changed the reply; "compare" maps a new
# copy and fails unless its reply is the one at DIR, line ends aside (Windows
# writes CR LF).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=$1 dir=$2 sysroot=$3 workspace=$4
shift 4

fail() {
    echo "map-example.sh: $*" >&2
    exit 1
}

# map TARGET: the copy at TARGET, mapped by COMMAND.
map() {
    local target=$1 output status=0
    shift
    cp -R "$root/examples/sample-build" "$target"
    output=$(cd "$target" && "$@" "$sysroot" "$workspace" 2>&1) || status=$?
    ((status == 0)) || fail "$* ended with status $status: $output"
    [[ -z $output ]] || fail "$* printed: $output"
    [[ ! -e $target/.cmake/api/v1/query ]] || fail "$* left the query in place"
}

case $mode in
reference)
    [[ ! -e $dir ]] || fail "$dir exists"
    map "$dir" "$@"
    if diff -rq "$root/examples/sample-build/.cmake/api/v1/reply" "$dir/.cmake/api/v1/reply" >/dev/null; then
        fail "$* changed nothing in the example"
    fi
    ! grep -rq '"/workspace/' "$dir/.cmake/api/v1/reply" || fail "$* left /workspace paths"
    ;;
compare)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    map "$work/sample-build" "$@"
    diff -r --strip-trailing-cr "$dir/.cmake/api/v1/reply" \
        "$work/sample-build/.cmake/api/v1/reply" ||
        fail "$* mapped the example otherwise than the tested build"
    echo "map-example.sh: $* mapped the example as the tested build does"
    ;;
*)
    fail "reference or compare, not $mode"
    ;;
esac
