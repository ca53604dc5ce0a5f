#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo on the built-in simulators.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
out=${KR7_BUILD_ROOT:-$top/build}
"$top/scripts/build.sh" "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$top/tools/demo/run-demo.sh" "$out/plain"
