# Every outside library the project builds against, as Debian 12 ships it.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem thread regex date_time log system)
find_package(Qt5 REQUIRED COMPONENTS Core Widgets)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(bson-1.0 REQUIRED)
# The engine's screen of configuration files before OpenCV reads them
# (XML through expat, YAML through libyaml, JSON through nlohmann-json).
find_package(EXPAT REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(MOSQUITTOPP REQUIRED IMPORTED_TARGET libmosquittopp)
# Parsing of camera pipeline descriptions, before OpenCV opens them.
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0)
# Network camera streams, read through FFmpeg without OpenCV's open lock.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

find_library(FPARSER_LIBRARY fparser REQUIRED)
add_library(fparser::fparser UNKNOWN IMPORTED)
set_target_properties(fparser::fparser PROPERTIES IMPORTED_LOCATION ${FPARSER_LIBRARY})

if(VUD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The test helpers write PNG files of their own.
  find_package(ZLIB REQUIRED)
endif()
if(VUD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# OpenCV modules one by one, from Debian's per-module -dev packages (the
# libopencv-dev meta package would pull in every module and its config file).
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs videoio video highgui objdetect calib3d features2d freetype ml)
  find_library(OpenCV_${m}_LIBRARY opencv_${m} REQUIRED)
  add_library(OpenCV::${m} UNKNOWN IMPORTED)
  set_target_properties(OpenCV::${m} PROPERTIES
    IMPORTED_LOCATION ${OpenCV_${m}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
endforeach()

# Downloads and generated files that scripts/setup.sh keeps in the user's
# cache (${XDG_CACHE_HOME:-~/.cache}/lantrix/<name>); a cache variable may
# name another folder. Without `marker` in it, configuring warns.
function(vud_cached_folder var name doc marker)
  set(${var} "" CACHE PATH "${doc} (scripts/setup.sh)")
  if(NOT ${var})
    if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(cache_home "$ENV{XDG_CACHE_HOME}")
    else()
      set(cache_home "$ENV{HOME}/.cache")
    endif()
    set(${var} "${cache_home}/lantrix/${name}" CACHE PATH "${doc} (scripts/setup.sh)" FORCE)
  endif()
  if(marker AND NOT EXISTS "${${var}}/${marker}")
    message(WARNING "${doc}: ${${var}} is missing or incomplete; run scripts/setup.sh")
  endif()
endfunction()

# ONNX Runtime is loaded at run time, never linked: only the folder of the
# library is needed (scripts/test.sh and run.sh pass it).
set(VUD_ONNXRUNTIME_VERSION 1.31.1)
vud_cached_folder(VUD_ONNXRUNTIME_DIR onnxruntime-${VUD_ONNXRUNTIME_VERSION}
  "Folder holding libonnxruntime.so.1" libonnxruntime.so.1)

# The ULD face detector networks and test pictures made by
# tools/make_uld_models.py: uld_320x240.onnx, uld_640x480.onnx,
# uld_1280x960.onnx, astronaut.png, chelsea.png. The tests find the folder
# through VUD_ULD_MODELS.
vud_cached_folder(VUD_ULD_MODELS_DIR uld-models-1 "Folder of the ULD face detector networks" complete)

# OpenCV's examples data (Debian opencv-doc): real frames for the head
# tracker's tests and benchmarks (messi5.jpg, basketball1.png,
# basketball2.png), handed to them as VUD_OPENCV_SAMPLES.
find_path(VUD_OPENCV_SAMPLES messi5.jpg PATHS /usr/share/doc/opencv-doc/examples/data
  DOC "Folder of OpenCV's examples data (scripts/setup.sh)")

# The BLF face networks (ONNX files, wrapped into the detector's model files
# for the tests). Without them the tests of the real networks are skipped.
vud_cached_folder(VUD_BLAZEFACE_DIR blazeface-1.2.0 "Folder holding the BLF face networks" "")

# The face template networks and face pictures made by
# tools/make_face_models.py (fr_whole.onnx, fr_part1.onnx, fr_part2.onnx,
# fr_part3_{64,32,48}.onnx, astronaut.png, grace_hopper.jpg, lfw_*.png). The
# tests find the folder through VUD_FACE_MODELS; without it the tests of the
# real network are skipped.
vud_cached_folder(VUD_FACE_MODELS_DIR face-models-1 "Folder of the face template networks" complete)
# The face attribute networks in the TensorFlow.js graph format
# (models/gender, models/emotion, models/age, models/facemesh, models/iris),
# converted to ONNX for the tests and the sample. Without them the tests of
# the real networks are skipped.
vud_cached_folder(VUD_HUMAN_MODELS_DIR human-models-3.0.4 "Folder holding the face attribute networks" "")
