#!/usr/bin/env bash
# scripts/build.sh <build-dir> [cmake options...]: configure and build with Ninja.
# KR7_TARGETS names the targets to build (default: all).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" -j "$(nproc)" ${KR7_TARGETS:-}
