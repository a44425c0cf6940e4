#!/usr/bin/env bash
# Writes the face clip of the face road: 640 x 480, 10 fps (or --fps),
# H.264 in MP4, 18 s on a mid-grey background, a key frame each second:
#    0- 4 s  the astronaut's head (astronaut.png), drifting right 12 px/s
#    4- 6 s  grey
#    6-10 s  Grace Hopper's head (grace_hopper.jpg), drifting left 12 px/s
#   10-12 s  grey
#   12-16 s  a stranger's head (face_swapped.jpg), drifting right 12 px/s
#   16-18 s  grey
# The heads are about 170 pixels wide. The segment times and head boxes are
# repeated in agent/testing/face_road_rig.h: change both together.
#
#   scripts/make_face_clip.sh [--shift SECONDS] [--fps N] OUTPUT.mp4 [FACE_PICTURES_DIR]
#
# --shift starts the clip SECONDS later in the same loop (0 <= SECONDS < 18):
# with 4.5 its first frame is the one at 4.5 s of the unshifted clip, and
# after the end it goes on with the frame at 0 s. Cameras playing shifted
# clips see the people at different times.
#
# --fps makes the same 18 s at N frames a second (a whole number from 1 to
# 120; 10 without it): the heads move as smoothly as the rate allows.
#
# The pictures come from the folder given, else VUD_FACE_MODELS, else the
# face-models cache that scripts/setup.sh fills.
set -euo pipefail

usage() {
  echo "usage: $0 [--shift SECONDS] [--fps N] OUTPUT.mp4 [FACE_PICTURES_DIR]" >&2
  exit 2
}
shift_seconds=0
fps=10
while [[ ${1:-} == --shift || ${1:-} == --fps ]]; do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --shift) shift_seconds=$2 ;;
    --fps) fps=$2 ;;
  esac
  shift 2
done
if [[ $# -lt 1 || $# -gt 2 ]]; then
  usage
fi
if ! [[ $shift_seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
   ! awk -v s="$shift_seconds" 'BEGIN { exit !(s < 18) }'; then
  echo "$0: --shift wants seconds from 0 to below 18, not '$shift_seconds'" >&2
  exit 2
fi
if ! [[ $fps =~ ^[0-9]+$ ]] || ((10#$fps < 1 || 10#$fps > 120)); then
  echo "$0: --fps wants a whole number of frames a second from 1 to 120, not '$fps'" >&2
  exit 2
fi
fps=$((10#$fps))
output=$1
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
pictures=${2:-${VUD_FACE_MODELS:-$face_models_dir}}

for picture in astronaut.png grace_hopper.jpg face_swapped.jpg; do
  if [[ ! -r "$pictures/$picture" ]]; then
    echo "$0: no face picture $pictures/$picture: run scripts/setup.sh" >&2
    exit 1
  fi
done

# The time of the unshifted clip each frame shows.
if [[ $shift_seconds =~ ^0*(\.0*)?$ ]]; then
  T=t
else
  T="mod(t+$shift_seconds,18)"
fi

# Each head: crop of the photograph, scaled to 170 pixels wide with its
# aspect kept, laid over the grey while its segment lasts.
filter="\
[1:v]crop=180:198:135:5,scale=170:187,setsar=1[astronaut];\
[2:v]crop=240:288:138:48,scale=170:204,setsar=1[hopper];\
[3:v]crop=160:192:90:20,scale=170:204,setsar=1[stranger];\
[0:v][astronaut]overlay=x='200+12*$T':y=146:enable='lt($T,4)':eval=frame[a];\
[a][hopper]overlay=x='270-12*($T-6)':y=138:enable='gte($T,6)*lt($T,10)':eval=frame[b];\
[b][stranger]overlay=x='235+12*($T-12)':y=138:enable='gte($T,12)*lt($T,16)':eval=frame,\
format=yuv420p"

ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i "color=c=gray:s=640x480:r=$fps:d=18" \
  -loop 1 -framerate "$fps" -i "$pictures/astronaut.png" \
  -loop 1 -framerate "$fps" -i "$pictures/grace_hopper.jpg" \
  -loop 1 -framerate "$fps" -i "$pictures/face_swapped.jpg" \
  -filter_complex "$filter" -r "$fps" -frames:v $((18 * fps)) \
  -c:v libx264 -preset veryfast -crf 16 -g "$fps" -movflags +faststart "$output"
