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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir build/ci --output-on-failure -j "$(nproc)" "$@" || status=$?
done=$(date +%s)

echo "build: $((built - start)) s, tests: $((done - built)) s"
exit $status
