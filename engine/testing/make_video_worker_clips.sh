#!/bin/sh
# Clips for the video worker's tracking tests, made with ffmpeg from real
# photographs: chelsea.png (a cat, no human face) as the background, and on
# it a square that walks right at a steady speed and leaves the picture
# between 5.0 s and 6.0 s. No real video of a moving human face can be had
# here, so the face clips move the real astronaut photograph instead.
#   face_walk_720p.mp4   1280 × 720, the face 360 × 360 from x 40 at 60 px/s
#   face_walk_480p.mp4   640 × 480, the same timing, the face 240 × 240 from
#                        x 20 at 30 px/s, so that it stays in view
#   pattern_walk_720p.mp4  as face_walk_720p.mp4, with the drawn pattern the
#                        random-forest detector's test trees find (its
#                        parameters read from that detector's expected.json)
# All clips: 25 fps, 12 s, H.264, a key frame every 25 frames.
# Usage: make_video_worker_clips.sh <out dir> <astronaut.png> <chelsea.png>
#        <lbf expected.json>
set -eu
out=$1
astronaut=$2
chelsea=$3
expected=$4
mkdir -p "$out"
ff() { ffmpeg -v error -y "$@"; }

# The pattern as a geq expression over the pixel centres of its square.
pattern=$(/usr/bin/python3 - "$expected" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))["pattern"]
u, v = "((X+0.5)/W)", "((Y+0.5)/H)"
def sq(a, b): return f"({a}-({b}))*({a}-({b}))"
oval = f"lte({sq(u, p['oval_centre'][0])}/{p['oval_axes'][0] ** 2}+{sq(v, p['oval_centre'][1])}/{p['oval_axes'][1] ** 2},1)"
r2 = p["eye_radius"] ** 2
eyes = "+".join(f"lte({sq(u, e[0])}+{sq(v, e[1])},{r2})" for e in p["eyes"])
m = p["mouth"]
mouth = f"between({u},{m[0]},{m[2]})*between({v},{m[1]},{m[3]})"
print(f"if({oval},if(gt({eyes}+{mouth},0),{p['dark']},{p['oval']}),{p['background']})")
PY
)
ff -f lavfi -i "color=c=black:s=360x360" -frames:v 1 \
  -vf "format=gray,geq=lum='$pattern'" "$out/pattern_360.png"

# walk <size> <side> <start x> <speed px/s> <square picture> <out name>
walk() {
  ff -loop 1 -framerate 25 -i "$chelsea" -loop 1 -framerate 25 -i "$5" -t 12 \
    -filter_complex "[0:v]scale=$1,setsar=1[bg];[1:v]scale=$2:$2[fg];\
[bg][fg]overlay=x='$3+$4*t':y='(main_h-overlay_h)/2':enable='lt(t,5)+gte(t,6)':eval=frame,\
format=yuv420p" -r 25 -c:v libx264 -preset veryfast -crf 16 -g 25 "$out/$6"
}
walk 1280:720 360 40 60 "$astronaut" face_walk_720p.mp4
walk 640:480 240 20 30 "$astronaut" face_walk_480p.mp4
walk 1280:720 360 40 60 "$out/pattern_360.png" pattern_walk_720p.mp4
