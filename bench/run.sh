#!/bin/bash
# Benchmark: korvane against `cp -r` and a perl one-liner on three generated
# CMake file API replies.
#   bench/run.sh [KORVANE] [DATA_DIR] [RUNS]
# Without KORVANE a release build is made with the "release" preset. The data
# (about 500 MB) is generated on the first run and kept in DATA_DIR (default:
# ${TMPDIR:-/tmp}/korvane-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
korvane=${1:-}
data=${2:-${TMPDIR:-/tmp}/korvane-bench}
runs=${3:-5}
if [ -z "$korvane" ]; then
    (cd "$here/.." && cmake --preset release >/dev/null && cmake --build --preset release --target korvane >/dev/null)
    korvane=$here/../build/release/app/korvane
fi
mkdir -p "$data"
g++ -O2 -o "$data/measure" "$here/measure.cpp"
python3 "$here/gen_data.py" "$data"
python3 "$here/bench.py" "$data/measure" "$korvane" "$data" "$runs"
