#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo on the built-in simulators.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
out=${KR7_BUILD_ROOT:-$top/build}
# The same build type as the test command, so the two share one build tree.
"$top/scripts/build.sh" "$out/plain" -DCMAKE_BUILD_TYPE=Release
exec "$top/tools/demo/run-demo.sh" "$out/plain"
