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
cmake --build build/run --target lantrix sample_detector_model

# The defaults and node-kind defaults are refreshed on every run; config/ is
# laid out once, so that changes made through the agent survive a restart.
run_dir="$repo_root/build/run"
workspace="$run_dir/workspace"
sample="$repo_root/scripts/sample_workspace"
mkdir -p "$workspace" "$run_dir/html_requests"
rm -rf "$workspace/config.default" "$workspace/modules_settings"
cp -r "$sample/config.default" "$sample/modules_settings" "$workspace/"
[ -d "$workspace/config" ] || cp -r "$sample/config" "$workspace/"

# The sample's camera node reads sample_road.mp4 from the run folder at the
# clip's own rate, as a live camera delivers: a white 200 x 400 rectangle
# crossing a black 1080p frame from left to right every 11.6 s, made once;
# the camera starts it again at its end.
clip="$run_dir/sample_road.mp4"
[ -s "$clip" ] || ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i color=c=black:s=1920x1080:r=25 -f lavfi -i color=c=white:s=200x400:r=25 \
  -filter_complex "[0][1]overlay=x='mod(8*n,2320)-200':y=340" -frames:v 290 \
  -c:v libx264 -pix_fmt yuv420p "$clip"

# The sample's body detector runs a generated stand-in network that finds
# bright rectangles (no real body detector network ships with the agent), on
# the accelerator stand-in, which runs it on ONNX Runtime from the build's
# links folder.
mkdir -p "$run_dir/models"
cp "$run_dir/processing/testing/inference/models/det_bright6.accmodel" \
  "$run_dir/models/sample_bright_boxes.accmodel"
runtime_links="$run_dir/processing/testing/inference/onnxruntime-links"
export VUD_ACCEL_ONNXRUNTIME_DIR="$runtime_links"
export VUD_ONNXRUNTIME_DIRS="$runtime_links${VUD_ONNXRUNTIME_DIRS:+:$VUD_ONNXRUNTIME_DIRS}"

# The agent serves its frontend files from html_requests in its current
# folder.
cd "$run_dir"
exec "$run_dir/agent/src/shell/lantrix" -working_dir="$workspace" -is_service=yes "$@"
