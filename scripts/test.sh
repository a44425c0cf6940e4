#!/usr/bin/env bash
# Sets up, builds everything with the sanitizers and runs all tests.
# Extra arguments go to ctest (for example -R processing).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$repo_root"

scripts/setup.sh

start=$(date +%s)
cmake --preset ci -DVUD_ONNXRUNTIME_DIR="$onnxruntime_dir" >/dev/null
cmake --build build/ci
built=$(date +%s)

status=0
ctest --test-dir build/ci --output-on-failure -j "$(nproc)" "$@" || status=$?
done=$(date +%s)

echo "build: $((built - start)) s, tests: $((done - built)) s"
exit $status
