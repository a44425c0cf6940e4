# Compiler flags shared by every target of the project.

# Unity builds keep a clean build fast; the batch size is the same for
# developers and CI so the ccache of one serves the other.
set(CMAKE_UNITY_BUILD ON CACHE BOOL "")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Repository-relative paths in __FILE__, debug info and unity files, so that
# clones in different folders share one cache.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

find_program(MOLD_PROGRAM mold)
find_program(LLD_PROGRAM NAMES ld.lld-14 ld.lld)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
elseif(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
endif()
# "lines" keeps only the line tables: enough for a sanitizer's stack and a
# crash's backtrace, and a fraction of the full information's compile and
# link time. "full" is for a debugger.
set(VUD_DEBUG_INFO "full" CACHE STRING "Debug information of Debug builds: full | lines")
set_property(CACHE VUD_DEBUG_INFO PROPERTY STRINGS full lines)
if(VUD_DEBUG_INFO STREQUAL "lines")
  set(vud_debug_flag "-gline-tables-only")
elseif(VUD_DEBUG_INFO STREQUAL "full")
  set(vud_debug_flag "-g")
else()
  message(FATAL_ERROR "VUD_DEBUG_INFO is full or lines, not '${VUD_DEBUG_INFO}'")
endif()
set(CMAKE_CXX_FLAGS_DEBUG "-O0 ${vud_debug_flag}")
set(CMAKE_C_FLAGS_DEBUG "-O0 ${vud_debug_flag}")

if(VUD_SANITIZE)
  add_compile_options(-fsanitize=${VUD_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VUD_SANITIZE})
  if(VUD_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # The AddressSanitizer build links some forty programs of 150 to 450 MB on
  # a disk that CI may share. Without PIE they carry no table of dynamic
  # relocations (some 50 MB each), and the line tables are compressed: the
  # programs take 30% less room, the build tree a fifth less. The
  # sanitizer's symbolizer reads both.
  if(VUD_SANITIZE MATCHES "address")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie -Wl,--compress-debug-sections=zlib")
  endif()
  # Every test binary gets the runtime options, the report wait and the
  # ThreadSanitizer and LeakSanitizer suppressions of cmake/sanitizers
  # (vud_add_test); the suppressions are built in, so no run needs a path to
  # them.
  set(VUD_SANITIZER_TEST_RUNTIME ${CMAKE_CURRENT_LIST_DIR}/sanitizers/test_runtime.cpp)
  if(VUD_SANITIZE MATCHES "thread")
    set(VUD_SANITIZER_OPENCV_SERIAL ${CMAKE_CURRENT_LIST_DIR}/sanitizers/opencv_serial.cpp)
  endif()
  foreach(tool tsan lsan)
    set(suppressions ${CMAKE_CURRENT_LIST_DIR}/sanitizers/${tool}_suppressions.txt)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${suppressions})
    file(READ ${suppressions} VUD_SUPPRESSIONS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sanitizers/${tool}_suppressions.inc
         CONTENT "R\"vud(@VUD_SUPPRESSIONS@)vud\"\n" @ONLY)
  endforeach()
endif()

# With VUD_FUZZ the fuzz targets are libFuzzer programs (tests/CMakeLists.txt);
# every library they drive is built with coverage too, so that the fuzzer
# sees its branches and not only those of the target's own file.
option(VUD_FUZZ "Build the fuzz targets as libFuzzer programs (clang only)" OFF)
if(VUD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(VUD_WARNINGS -Wall -Wextra)
