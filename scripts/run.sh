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
cmake --build build/run --target lantrix

# The defaults and node-kind defaults are refreshed on every run; config/ is
# laid out once, so that changes made through the agent survive a restart.
run_dir="$repo_root/build/run"
workspace="$run_dir/workspace"
sample="$repo_root/scripts/sample_workspace"
mkdir -p "$workspace" "$run_dir/html_requests"
rm -rf "$workspace/config.default" "$workspace/modules_settings"
cp -r "$sample/config.default" "$sample/modules_settings" "$workspace/"
[ -d "$workspace/config" ] || cp -r "$sample/config" "$workspace/"

# The sample's camera node reads sample_clip.mp4 from the run folder: 30 s of
# ffmpeg's 1080p test pattern, made once; the camera starts it again at its
# end.
clip="$run_dir/sample_clip.mp4"
[ -s "$clip" ] || ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 30 \
  -c:v libx264 -pix_fmt yuv420p "$clip"

# The agent serves its frontend files from html_requests in its current
# folder.
cd "$run_dir"
exec "$run_dir/agent/src/shell/lantrix" -working_dir="$workspace" -is_service=yes "$@"
