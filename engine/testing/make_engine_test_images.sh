#!/bin/sh
# Camera frames and EXIF pictures for the engine's image tests, made by
# independent tools: ffmpeg writes raw NV21/NV12 frames with its own BGR
# conversion beside them, exiftool writes oriented and fully tagged JPEGs.
# Usage: make_engine_test_images.sh <out dir> <astronaut.png>
set -eu
out=$1
astronaut=$2
mkdir -p "$out"
ff() { ffmpeg -v error -y "$@"; }
for size in 640x480 1920x1080; do
  for fmt in nv21 nv12 bgr24; do
    ff -f lavfi -i "testsrc=size=$size" -frames:v 1 -pix_fmt $fmt -f rawvideo "$out/testsrc_${size}.$fmt"
  done
done
for fmt in nv21 nv12 bgr24; do
  ff -i "$astronaut" -frames:v 1 -pix_fmt $fmt -f rawvideo "$out/astronaut_512x512.$fmt"
done
ff -f lavfi -i "testsrc=size=640x480" -frames:v 1 "$out/plain.jpg"
# exiftool writes no file that exists: a second run (the script changed, or
# a clean that left them) makes them anew.
for o in 6 8; do
  rm -f "$out/orientation_$o.jpg"
  exiftool -q -n -Orientation=$o -o "$out/orientation_$o.jpg" "$out/plain.jpg"
done
rm -f "$out/full.jpg"
exiftool -q -o "$out/full.jpg" -Make="Lantrix Optics" -Model="Edge Cam 2" \
  -ModifyDate="2024:05:06 07:08:09" -DateTimeOriginal="2024:05:06 07:08:09" \
  -FNumber=2.8 -ExposureTime=0.008 -ISO=400 -FocalLength=4.25 -FocalLengthIn35mmFormat=27 \
  -GPSLatitude=48.8583 -GPSLatitudeRef=S -GPSLongitude=2.2945 -GPSLongitudeRef=W \
  -GPSAltitude=35.5 -GPSAltitudeRef=0 "$out/plain.jpg"
exiftool -n -T -Make -Model -ModifyDate -FNumber -ExposureTime -ISO -FocalLength \
  -FocalLengthIn35mmFormat -GPSLatitude -GPSLongitude -GPSAltitude "$out/full.jpg" > "$out/full.txt"
