#!/usr/bin/env bash
# scripts/fuzz-long.sh <seconds> [target ...]: runs every libFuzzer target (or
# the ones named) for the given time each, one after the other, on a copy of
# its seed corpus, and prints executions, coverage (edges), features and the
# corpus size per target. Builds the fuzz targets first (clang, ASan + UBSan)
# in $KR7_BUILD_ROOT/asan (default build/asan), as scripts/test.sh does.
# Exits non-zero when a target finds a crash or does not start.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-}
if [ -z "$seconds" ] || ! [ "$seconds" -gt 0 ] 2>/dev/null; then
  echo "usage: $0 <seconds> [target ...]" >&2
  exit 2
fi
shift
out=${KR7_BUILD_ROOT:-$top/build}/asan
if [ -z "${KR7_FUZZ_NO_BUILD:-}" ]; then
  CC=clang CXX=clang++ "$top/scripts/build.sh" "$out" -DCMAKE_BUILD_TYPE=Sanitize \
    -DKR7_SANITIZE=address,undefined -DKR7_FUZZ=ON -DKR7_BENCH=OFF || exit 1
fi
list=$out/fuzzers.txt
[ -f "$list" ] || { echo "no $list: build with -DKR7_FUZZ=ON" >&2; exit 1; }

scratch=$(mktemp -d /tmp/kr7-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The targets that touch the registry or the mailslot keep to a scratch root.
export KR7DVCI_ROOT=$scratch/root HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config
export XDG_DATA_HOME=$scratch/home/.local/share KR7DVCI_DEBUG_OUTPUT=$scratch/debug.log
mkdir -p "$KR7DVCI_ROOT" "$HOME"

# Crash inputs are kept beside the build.
artifacts=$out/fuzz-artifacts
mkdir -p "$artifacts"
wanted=" $* "
status=0
printf '%-24s %8s %12s %10s %8s %9s %8s  %s\n' target seconds executions exec/s edges features corpus result
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  [ $# -eq 0 ] || [[ "$wanted" == *" $name "* ]] || continue
  work=$scratch/corpus-$name
  mkdir -p "$work"
  [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  bin=$(find "$out/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    printf '%-24s not built\n' "$name"
    status=1
    continue
  fi
  log=$scratch/fuzz-$name.log
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  # libFuzzer's final statistics and its last status line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(find "$work" -type f | wc -l)
  printf '%-24s %8s %12s %10s %8s %9s %8s  %s\n' "$name" "$seconds" "${execs:-?}" "${rate:-?}" "${edges:-?}" \
    "${features:-?}" "$files" "$result"
  if [ "$result" = FAILED ]; then
    tail -n 40 "$log"
    ls "$artifacts/$name-"* 2>/dev/null | sed 's/^/  artifact: /'
  fi
done <"$list"
exit $status
