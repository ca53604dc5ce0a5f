#!/usr/bin/env bash
# run-demo.sh <build-dir> [demo arguments]: runs the demo against the simulators.
set -euo pipefail
build=$1
shift
if [ -x "$build/tools/demo/kr7demo" ]; then
  exec "$build/tools/demo/kr7demo" "$@"
fi
echo "demo: nothing to run yet"
