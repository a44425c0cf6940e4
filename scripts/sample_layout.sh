#!/usr/bin/env bash
# Lays the sample workspace out in a build folder, as scripts/run.sh runs it
# (the build has made lantrix, lantrix_enrol, sample_detector_model and
# sample_face_engine):
#
#   scripts/sample_layout.sh build/run
#
# BUILD/workspace gets scripts/sample_workspace: config/ once, so that
# changes made through the agent survive; config.default/, modules_settings/
# and conf/facerec/ (the engine's files with BUILD/face-engine/keys.json,
# mode 0600) afresh on every run; share, a link to BUILD/face-engine/share.
# The workspace holds links to the networks, never their bytes. The clips
# are made once; each of the two sample persons is enrolled once.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
run_dir=$(cd "$1" && pwd)
workspace="$run_dir/workspace"
sample="$repo_root/scripts/sample_workspace"
engine="$run_dir/face-engine"

if [[ ! -f "$engine/keys.json" || ! -d "$engine/share" ]]; then
  echo "$0: no $engine: build the target sample_face_engine first" >&2
  exit 1
fi

mkdir -p "$workspace" "$run_dir/html_requests"
rm -rf "$workspace/config.default" "$workspace/modules_settings" "$workspace/conf/facerec"
cp -r "$sample/config.default" "$sample/modules_settings" "$workspace/"
[ -d "$workspace/config" ] || cp -r "$sample/config" "$workspace/"
mkdir -p "$workspace/conf"
cp -r "$sample/conf/facerec" "$workspace/conf/"
install -m 0600 "$engine/keys.json" "$workspace/conf/facerec/keys.json"
ln -sfn "$engine/share" "$workspace/share"

# The sample's camera "cam1" reads sample_road.mp4 from the run folder at
# the clip's own rate, as a live camera delivers: a white 200 x 400
# rectangle crossing a black 1080p frame from left to right every 11.6 s;
# the camera starts it again at its end.
clip="$run_dir/sample_road.mp4"
[ -s "$clip" ] || ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i color=c=black:s=1920x1080:r=25 -f lavfi -i color=c=white:s=200x400:r=25 \
  -filter_complex "[0][1]overlay=x='mod(8*n,2320)-200':y=340" -frames:v 290 \
  -c:v libx264 -pix_fmt yuv420p "$clip"

# The camera "faces" reads sample_faces.mp4: the astronaut, grey, Grace
# Hopper, grey, a stranger, grey, 18 s at 10 fps.
faces_clip="$run_dir/sample_faces.mp4"
[ -s "$faces_clip" ] || "$repo_root/scripts/make_face_clip.sh" "$faces_clip"

# The sample's body detector runs a generated stand-in network that finds
# bright rectangles (no real body detector network ships with the agent), on
# the accelerator stand-in, which runs it on ONNX Runtime from the build's
# links folder.
mkdir -p "$run_dir/models"
cp "$run_dir/processing/testing/inference/models/det_bright6.accmodel" \
  "$run_dir/models/sample_bright_boxes.accmodel"

# Each sample person is enrolled until it is in, then never again: the
# layout lists in BUILD/workspace/sample_enrolled each one it has enrolled
# (or found in the identifier map), after the enrolment, so that a layout
# cut short makes up the rest on its next run, and a person the user
# removed on purpose does not come back. Deleting the file brings back
# those missing.
marker="$workspace/sample_enrolled"
listed() { [[ -f $marker ]] && grep -qxF -- "$1" "$marker"; }
mapped() {
  local table="$workspace/database/VUD/.mapping_table"
  [[ -f $table ]] && awk -v p="$1" 'NR > 1 && $1 == p { found = 1 } END { exit !found }' "$table"
}

# Enrolment from other crops of the clip's two photographs: the sample shows
# the road working, not the recogniser's accuracy.
# The engine loads ONNX Runtime from a folder VUD_ONNXRUNTIME_DIRS names
# (run.sh and the tests set it).
pictures=${VUD_FACE_MODELS:-$face_models_dir}
enrol_sample() {
  local profile=$1
  shift
  listed "$profile" && return 0
  mapped "$profile" || "$run_dir/tools/lantrix_enrol" --workspace "$workspace" --enrol \
    --profile "$profile" "$@"
  echo "$profile" >>"$marker"
}
enrol_sample sample-astronaut --person-id 1 --name "Eileen Collins" "$pictures/astronaut.png" \
  --scale 0.8 --rotate 6 --gamma 1.3
enrol_sample sample-hopper --person-id 2 --name "Grace Hopper" "$pictures/grace_hopper.jpg" \
  --mirror --scale 0.85
