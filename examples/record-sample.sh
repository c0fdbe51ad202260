#!/bin/sh
# Re-records examples/sample-build: configures examples/sample-project the way
# a container would, at /workspace with the build directory /workspace/build,
# and keeps only the file API query and reply.
#
# Needs root (it creates /workspace), cmake and ninja. It refuses to run when
# /workspace already exists and removes it again when done.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
workspace=/workspace
target="$here/sample-build/.cmake/api/v1"

if [ "$(id -u)" -ne 0 ]; then
    echo "record-sample.sh: needs root to create $workspace" >&2
    exit 1
fi
if [ -e "$workspace" ]; then
    echo "record-sample.sh: $workspace already exists; not touching it" >&2
    exit 1
fi

trap 'rm -rf "$workspace"' EXIT
mkdir "$workspace"
cp -R "$here/sample-project/." "$workspace/"

query="$workspace/build/.cmake/api/v1/query"
mkdir -p "$query"
for object in codemodel-v2 cache-v2 cmakeFiles-v1 toolchains-v1; do
    : > "$query/$object"
done

# Run from / so nothing of the caller's directory ends up in the reply.
(cd / && cmake -S "$workspace" -B "$workspace/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null)

rm -rf "$here/sample-build"
mkdir -p "$target"
cp -R "$workspace/build/.cmake/api/v1/query" "$workspace/build/.cmake/api/v1/reply" "$target/"
echo "recorded $(ls "$target/reply" | wc -l) reply files into $target"
