#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite:
#   1. plain build (g++), every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build (clang), every test,
#      plus a short run of every libFuzzer target over its seed corpus;
#   3. ThreadSanitizer build (clang) of the concurrency tests.
# Ends with CTest's summary line; exits non-zero when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/deps.sh" || exit 1

out=${KR7_BUILD_ROOT:-$top/build}
fuzz_seconds=${KR7_FUZZ_SECONDS:-20}
status=0

# Nothing a test does may touch the machine's own folders or registry.
scratch=$(mktemp -d /tmp/kr7-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export KR7DVCI_ROOT=$scratch/root HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config
export XDG_DATA_HOME=$scratch/home/.local/share KR7DVCI_DEBUG_OUTPUT=$scratch/debug.log
mkdir -p "$KR7DVCI_ROOT" "$HOME"

# Tests run one at a time: several start simulators on fixed loopback ports.
failed_dirs=()
run_ctest() { # <build-dir> [ctest args...]
  local dir=$1; shift
  if ! (cd "$dir" && ctest --output-on-failure "$@"); then
    status=1
    failed_dirs+=("$dir")
  fi
}

# The failures once more at the very end, where a shortened log still shows them.
repeat_failures() {
  local dir
  for dir in "${failed_dirs[@]}"; do
    echo "== failed in $dir, run once more:"
    (cd "$dir" && ctest --rerun-failed --output-on-failure 2>&1 | tail -n 120)
  done
}

echo "== plain build"
"$top/scripts/build.sh" "$out/plain" -DCMAKE_BUILD_TYPE=Release || exit 1

echo "== ThreadSanitizer build (concurrency tests)"
KR7_TARGETS=concurrency_tests CC=clang CXX=clang++ "$top/scripts/build.sh" "$out/tsan" -DCMAKE_BUILD_TYPE=Sanitize \
  -DKR7_SANITIZE=thread -DKR7_ONLY_CONCURRENCY=ON -DKR7_BENCH=OFF || exit 1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build, with fuzz targets"
CC=clang CXX=clang++ "$top/scripts/build.sh" "$out/asan" -DCMAKE_BUILD_TYPE=Sanitize \
  -DKR7_SANITIZE=address,undefined -DKR7_FUZZ=ON -DKR7_BENCH=OFF || exit 1

echo "== tests, plain"
run_ctest "$out/plain"
echo "== tests, ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest "$out/tsan" -L concurrency
echo "== fuzz targets, ${fuzz_seconds}s each"
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  work=$scratch/corpus-$name
  mkdir -p "$work"
  [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  bin=$(find "$out/asan/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then echo "fuzz $name: not built"; status=1; continue; fi
  if "$bin" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" \
       >"$scratch/fuzz-$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -40 "$scratch/fuzz-$name.log"; status=1
  fi
done < "$out/asan/fuzzers.txt"
echo "== tests, AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_ctest "$out/asan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  repeat_failures
exit $status
