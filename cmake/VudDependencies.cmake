# Every outside library the project builds against, as Debian 12 ships it.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem thread regex date_time log system)
find_package(Qt5 REQUIRED COMPONENTS Core)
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
foreach(m core imgproc imgcodecs videoio video highgui)
  find_library(OpenCV_${m}_LIBRARY opencv_${m} REQUIRED)
  add_library(OpenCV::${m} UNKNOWN IMPORTED)
  set_target_properties(OpenCV::${m} PROPERTIES
    IMPORTED_LOCATION ${OpenCV_${m}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
endforeach()
