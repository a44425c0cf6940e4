#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Quick and silent when everything is there already.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build ccache clang-14 lld-14 mold g++ pkg-config
  # libraries
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libopencv-videoio-dev libopencv-video-dev libopencv-highgui-dev
  libboost-dev libboost-filesystem-dev libboost-thread-dev libboost-regex-dev
  libboost-date-time-dev libboost-log-dev libboost-system-dev
  qtbase5-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libmosquittopp-dev libfparser-dev libbson-dev lzma-dev liblzma-dev libgstreamer1.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-bson openssl tinyproxy mosquitto ffmpeg libcpp-httplib-dev
  # camera sources: OpenCV's GStreamer back end and a local RTSP server
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  # data read at run time
  usb.ids
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
