#!/bin/bash
# Benchmark: korvane against the floors of its own I/O, `cp -r` and a perl
# one-liner on five generated CMake file API replies.
#   bench/run.sh [KORVANE] [DATA_DIR] [RUNS] [SET...]
# The helpers (and, without KORVANE, korvane itself) come from a release build
# made with the "release" preset. The data (about 850 MB) is generated on the
# first run and kept in DATA_DIR (default: ${TMPDIR:-/tmp}/korvane-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
korvane=${1:-}
data=${2:-${TMPDIR:-/tmp}/korvane-bench}
runs=${3:-5}
shift $(($# < 3 ? $# : 3))
(cd "$here/.." && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
korvane=${korvane:-$here/../build/release/app/korvane}
mkdir -p "$data"
python3 "$here/gen_data.py" "$data" "$@"
python3 "$here/bench.py" "$here/../build/release/bench" "$korvane" "$data" "$runs" "$@"
