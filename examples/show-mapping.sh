#!/bin/sh
# Shows what korvane does to the recorded reply in examples/sample-build: runs
# it on a copy with example host paths and prints a short summary: each file
# that changed with its number of changed paths (korvane --dry-run), a few of
# those paths before and after, and what the run left. With --diff, a unified
# diff of the whole reply before and after instead.
#
#   examples/show-mapping.sh [--diff] [path/to/korvane]   (default build/release/app/korvane)
#
# Needs only a POSIX shell, diff and awk. Exits with korvane's status when that
# is not 0.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
full_diff=false
if [ "${1:-}" = --diff ]; then
    full_diff=true
    shift
fi
korvane=${1:-"$here/../build/release/app/korvane"}
sysroot=/home/me/sysroot
workspace=/home/me/project

if [ ! -x "$korvane" ] || [ -d "$korvane" ]; then
    echo "show-mapping.sh: no korvane executable at $korvane" >&2
    exit 2
fi
# Absolute, since korvane runs inside the copy.
korvane=$(cd "$(dirname "$korvane")" && pwd)/$(basename "$korvane")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cp -R "$here/sample-build" "$work/before"
cp -R "$here/sample-build" "$work/after"

if ! $full_diff; then
    # What the run will change, as korvane itself counts it; its first changed
    # paths come on standard error.
    echo "\$ korvane --dry-run --verbose $sysroot $workspace"
    (cd "$work/after" && "$korvane" --dry-run --verbose "$sysroot" "$workspace") \
        >"$work/listing" 2>"$work/paths" || {
        cat "$work/listing" "$work/paths"
        exit 1
    }
    cat "$work/listing"
    echo
    echo "A few of the changed paths, before -> after:"
    # One line for each distinct change, the first eight.
    awk '/ -> / { sub(/^korvane: [^:]*: /, ""); if (!seen[$0]++ && shown++ < 8) print "  " $0 }' \
        "$work/paths"
    echo
fi

echo "\$ cd <copy of examples/sample-build> && korvane $sysroot $workspace"
status=0
(cd "$work/after" && "$korvane" "$sysroot" "$workspace") || status=$?
echo "korvane exit status: $status"

cd "$work"
if ! $full_diff; then
    changed=$(diff -rq before/.cmake/api/v1/reply after/.cmake/api/v1/reply | grep -c '^Files ' || true)
    total=$(find before/.cmake/api/v1/reply -type f | wc -l | tr -d ' ')
    echo "$changed of the $total reply files rewritten in place;" \
        "$( [ -e after/.cmake/api/v1/query ] && echo "the query kept" || echo "the query removed")."
    echo
    echo "For the whole diff of the reply: examples/show-mapping.sh --diff${1:+ $1}"
    exit "$status"
fi
echo

# Reply files other than the cache keep their layout, so a plain diff shows
# just the rewritten paths (and the removed query directory).
diff -ru -x 'cache-*' before after || true

# The cache reply is written back in Qt's layout; both sides are brought to
# one layout first so that only changed values show. Hunk headers name the
# cache entry.
normalize() {
    awk '
    {
        sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "")
        if (match($0, /^"[^"\\]*" :/))
            $0 = substr($0, 1, RLENGTH - 2) ":" substr($0, RLENGTH + 1)
        if (held != "") { $0 = held " " $0; held = "" }
        if ($0 ~ /:$/) { held = $0; next }
        if ($0 ~ /^[]}]/) depth--
        printf "%*s%s\n", 2 * depth, "", $0
        if ($0 ~ /[[{]$/) depth++
    }
    END { if (held != "") print held }' "$1"
}
for path in before/.cmake/api/v1/reply/cache-*; do
    [ -f "$path" ] || continue
    name=${path#before/}
    echo
    echo "== $name (layout normalised on both sides) =="
    normalize "$path" > cache.before
    if [ -f "after/$name" ]; then
        normalize "after/$name" > cache.after
    else
        : > cache.after
    fi
    diff -u -F '^      "name": ' --label "before/$name" --label "after/$name" \
        cache.before cache.after || true
done

exit "$status"
