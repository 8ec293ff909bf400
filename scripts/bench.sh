#!/usr/bin/env bash
# Builds the release tree and runs every bench, then prints one table of
# their figures and ratios to the references measured in the same run.
#
# A bench joins by printing rows in the fixed format of bench/bench_rows.h
#   ROW<TAB>work<TAB>figure<TAB>reference<TAB>ratio<TAB>goal<TAB>met
# and being listed below: a bench/*_bench program (Google Benchmark) or a
# bench/*.sh script, which gets the build folder as its argument.
#   scripts/bench.sh [name filter]
# BENCH_BUILD (default build/bench) and BENCH_BUILD_TYPE (Release) choose
# the build folder; JOBS caps the build's jobs. Only the benches and what
# they start are built.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$root/scripts/install-deps.sh" --bench

build="${BENCH_BUILD:-$root/build/bench}"
# With the launcher page: the window import bench drives it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" -DZORURUD_WEB=ON \
  -DZORURUD_TESTS=ON >/dev/null
ninja -C "$build" -j "$jobs" benches >/dev/null
filter="${1:-}"

rows="$(mktemp)" output="$(mktemp)"
trap 'rm -f "$rows" "$output"' EXIT
run() {  # <name> <command...>
  local name="$1"; shift
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && return 0
  echo "== $name" >&2
  # The bench's own output goes to stderr for the record; rows are kept.
  "$@" | tee "$output" >&2 || echo "== $name failed" >&2
  grep -o $'ROW\t.*' "$output" >>"$rows" || true
}

for program in "$build"/bench/*_bench; do
  run "$(basename "$program")" "$program" --benchmark_min_time=1
done
for script in "$root"/bench/*.sh; do
  run "$(basename "$script" .sh)" bash "$script" "$build"
done

echo
echo "| work | figure | reference (same run) | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
cut -f2- "$rows" | awk -F '\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }'
