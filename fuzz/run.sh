#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the fuzz preset, seeds every target from the
# recorded file API replies (or from a small project configured here when none
# are checked in) and from fuzz/seeds/, and runs each target for SECONDS
# (default 60). Exits non-zero when a target finds a crash or a broken
# property; the input is kept in build/fuzz/artifacts/.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

replies=()
for dir in examples/*/.cmake/api/v1/reply; do
  [[ -d $dir ]] && replies+=("$dir")
done
if ((${#replies[@]} == 0)); then
  echo "No recorded replies checked in; configuring fuzz/seed-project for seeds."
  query=$work/seed-build/.cmake/api/v1/query/client-korvane
  mkdir -p "$query"
  cat >"$query/query.json" <<'JSON'
{ "requests": [ { "kind": "codemodel", "version": 2 }, { "kind": "cache", "version": 2 },
                { "kind": "cmakeFiles", "version": 1 }, { "kind": "toolchains", "version": 1 } ] }
JSON
  cmake -S fuzz/seed-project -B "$work/seed-build" -G Ninja >/dev/null
  replies+=("$work/seed-build/.cmake/api/v1/reply")
fi
"$bin/make_seeds" "${replies[@]}" "$work/seeds"

status=0
for target in fuzz_reply_text fuzz_reply_text_stream fuzz_cache_value fuzz_cache_reply \
    fuzz_cache_reply_stream fuzz_sha3 fuzz_json_check fuzz_path_changes; do
  corpus=$work/corpus/$target
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  if ! "$bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len=131072 -dict=fuzz/korvane.dict -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" \
      "$corpus" "$work/seeds/$target" fuzz/seeds >"$work/$target.log" 2>&1; then
    echo "$target FAILED:"
    tail -n 60 "$work/$target.log"
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log" || true
  fi
done
exit "$status"
