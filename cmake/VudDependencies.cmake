# Every outside library the project builds against, as Debian 12 ships it.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem thread regex date_time log system)
find_package(Qt5 REQUIRED COMPONENTS Core Widgets)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(bson-1.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTOPP REQUIRED IMPORTED_TARGET libmosquittopp)
# Parsing of camera pipeline descriptions, before OpenCV opens them.
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0)

find_library(FPARSER_LIBRARY fparser REQUIRED)
add_library(fparser::fparser UNKNOWN IMPORTED)
set_target_properties(fparser::fparser PROPERTIES IMPORTED_LOCATION ${FPARSER_LIBRARY})

if(VUD_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VUD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# OpenCV modules one by one, from Debian's per-module -dev packages (the
# libopencv-dev meta package would pull in every module and its config file).
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs videoio video highgui objdetect)
  find_library(OpenCV_${m}_LIBRARY opencv_${m} REQUIRED)
  add_library(OpenCV::${m} UNKNOWN IMPORTED)
  set_target_properties(OpenCV::${m} PROPERTIES
    IMPORTED_LOCATION ${OpenCV_${m}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
endforeach()

# ONNX Runtime is loaded at run time, never linked: only the folder of the
# library that scripts/setup.sh fetched is needed (scripts/test.sh and run.sh
# pass it). Without it the folder setup.sh uses by default is taken.
set(VUD_ONNXRUNTIME_VERSION 1.31.1)
set(VUD_ONNXRUNTIME_DIR "" CACHE PATH "Folder holding libonnxruntime.so.1 (scripts/setup.sh)")
if(NOT VUD_ONNXRUNTIME_DIR)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(cache_home "$ENV{HOME}/.cache")
  endif()
  set(VUD_ONNXRUNTIME_DIR "${cache_home}/lantrix/onnxruntime-${VUD_ONNXRUNTIME_VERSION}"
      CACHE PATH "Folder holding libonnxruntime.so.1 (scripts/setup.sh)" FORCE)
endif()
if(NOT EXISTS "${VUD_ONNXRUNTIME_DIR}/libonnxruntime.so.1")
  message(WARNING "No ONNX Runtime in ${VUD_ONNXRUNTIME_DIR}: run scripts/setup.sh")
endif()

# The ULD face detector networks and test pictures that scripts/setup.sh
# makes with tools/make_uld_models.py: uld_320x240.onnx, uld_640x480.onnx,
# uld_1280x960.onnx, astronaut.png, chelsea.png. The tests find the folder
# through VUD_ULD_MODELS.
set(VUD_ULD_MODELS_DIR "" CACHE PATH "Folder of the ULD face detector networks (scripts/setup.sh)")
if(NOT VUD_ULD_MODELS_DIR)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(cache_home "$ENV{HOME}/.cache")
  endif()
  set(VUD_ULD_MODELS_DIR "${cache_home}/lantrix/uld-models-1"
      CACHE PATH "Folder of the ULD face detector networks (scripts/setup.sh)" FORCE)
endif()
if(NOT EXISTS "${VUD_ULD_MODELS_DIR}/complete")
  message(WARNING "No ULD face detector networks in ${VUD_ULD_MODELS_DIR}: run scripts/setup.sh")
endif()

# The BLF face networks that scripts/setup.sh fetches (ONNX files, wrapped
# into the detector's model files for the tests). Without them the tests of
# the real networks are skipped.
set(VUD_BLAZEFACE_DIR "" CACHE PATH "Folder holding the BLF face networks (scripts/setup.sh)")
if(NOT VUD_BLAZEFACE_DIR)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(cache_home "$ENV{HOME}/.cache")
  endif()
  set(VUD_BLAZEFACE_DIR "${cache_home}/lantrix/blazeface-1.2.0"
      CACHE PATH "Folder holding the BLF face networks (scripts/setup.sh)" FORCE)
endif()
