#!/bin/sh
# Shows what korvane does to the recorded reply in examples/sample-build: runs
# it on a copy with example host paths and prints a unified diff of the reply
# before and after.
#
#   examples/show-mapping.sh [path/to/korvane]   (default build/release/app/korvane)
#
# Needs only a POSIX shell, diff and awk. Exits with korvane's status when that
# is not 0.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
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

echo "\$ cd <copy of examples/sample-build> && korvane $sysroot $workspace"
status=0
(cd "$work/after" && "$korvane" "$sysroot" "$workspace") || status=$?
echo "korvane exit status: $status"
echo

# Reply files other than the cache keep their layout, so a plain diff shows
# just the rewritten paths (and the removed query directory).
cd "$work"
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
