#!/usr/bin/env bash
# Sets up, builds and runs the agent in service mode on the sample workspace
# (scripts/sample_workspace, laid out under build/run/workspace). Ctrl-C ends
# it in order (exit code 0). Extra arguments go to lantrix after the sample's
# own; of two values of one key the later wins.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$repo_root"

scripts/setup.sh
cmake --preset run -DVUD_ONNXRUNTIME_DIR="$onnxruntime_dir" >/dev/null
cmake --build build/run --target lantrix lantrix_enrol sample_detector_model sample_face_engine

run_dir="$repo_root/build/run"
# The accelerator stand-in and the face engine run their networks on ONNX
# Runtime from the build's links folder.
runtime_links="$run_dir/processing/testing/inference/onnxruntime-links"
export VUD_ACCEL_ONNXRUNTIME_DIR="$runtime_links"
export VUD_ONNXRUNTIME_DIRS="$runtime_links${VUD_ONNXRUNTIME_DIRS:+:$VUD_ONNXRUNTIME_DIRS}"

# The workspace build/run/workspace, the clips and the sample persons.
scripts/sample_layout.sh "$run_dir"
workspace="$run_dir/workspace"

# The agent serves its frontend files from html_requests in its current
# folder.
cd "$run_dir"
exec "$run_dir/agent/src/shell/lantrix" -working_dir="$workspace" -is_service=yes "$@"
