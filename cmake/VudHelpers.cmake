# vud_add_library(NAME data NAMESPACE vud [SRCS a.cpp ...] [GLOB] [HEAVY] [AREA]
#                 [DEPS ...] [PRIVATE_DEPS ...] [INCLUDES ...])
#   A static library with the alias NAMESPACE::NAME. GLOB takes every .cpp and
#   .c below the current folder except tests, benchmarks, main.cpp and the
#   sub-folders that have a CMakeLists.txt of their own. HEAVY builds with
#   -O2 for compute-heavy code. AREA makes the current folder reachable as
#   "<folder>/<file>.h" through an include root that holds this folder alone,
#   so a library sees only the areas it links: an include of a higher area
#   fails to compile.
function(vud_add_library)
  cmake_parse_arguments(A "GLOB;HEAVY;AREA" "NAME;NAMESPACE" "SRCS;DEPS;PRIVATE_DEPS;INCLUDES" ${ARGN})
  set(srcs ${A_SRCS})
  if(A_GLOB)
    file(GLOB_RECURSE globbed CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER globbed EXCLUDE REGEX "(_test|_bench|/main)\\.cpp$")
    # A sub-folder with a CMakeLists.txt of its own is a library of its own.
    file(GLOB_RECURSE subprojects CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(file ${globbed})
      set(own TRUE)
      foreach(sub ${subprojects})
        get_filename_component(subdir ${sub} DIRECTORY)
        string(FIND "${file}" "${subdir}/" at)
        if(at EQUAL 0)
          set(own FALSE)
        endif()
      endforeach()
      if(own)
        list(APPEND srcs ${file})
      endif()
    endforeach()
  endif()
  set(target ${A_NAMESPACE}_${A_NAME})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
    target_compile_options(${target} PRIVATE ${VUD_WARNINGS})
    target_link_libraries(${target} PRIVATE ${A_PRIVATE_DEPS})
    if(A_HEAVY)
      target_compile_options(${target} PRIVATE -O2)
    endif()
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(${A_NAMESPACE}::${A_NAME} ALIAS ${target})
  target_compile_features(${target} ${scope} cxx_std_17)
  target_link_libraries(${target} ${scope} ${A_DEPS})
  target_include_directories(${target} ${scope} ${A_INCLUDES})
  if(A_AREA)
    get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${area} SYMBOLIC)
    target_include_directories(${target} ${scope} ${root})
  endif()
endfunction()

# vud_add_test(NAME processing_tests [SRCS ...] [GLOB_DIRS dir ...] DEPS ...
#              [SHARDS n] [TIMEOUT s] [COST s] [UNITY_BATCH n] [LABELS ...]
#              [ENV NAME=value ...])
#   One GoogleTest binary, registered with ctest as n shards so that a run
#   starts few processes. GLOB_DIRS adds every *_test.cpp below each folder;
#   ENV adds to the tests' environment. A shard that runs longer than
#   TIMEOUT seconds (ten minutes unless given) is stopped and fails, so that
#   a hang cannot stall a run: about four times what a shard takes on a
#   loaded machine (load 30 to 60 on 8 cores, near a two-core machine that
#   runs four other busy processes), and no shard should need more than
#   five minutes of that. COST is the seconds a shard takes there (a
#   quarter of TIMEOUT unless given): ctest starts the costliest first, so
#   that a long entry does not begin last on a machine of few cores.
#   UNITY_BATCH sets the program's unity batch size: test files share most
#   of what they include (GoogleTest, OpenCV, the standard library) and
#   instantiate the same templates, so a larger batch compiles that once for
#   more of them, where its files fit into one translation unit.
function(vud_add_test)
  if(NOT VUD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;SHARDS;TIMEOUT;COST;UNITY_BATCH" "SRCS;GLOB_DIRS;DEPS;LABELS;ENV" ${ARGN})
  set(srcs ${A_SRCS})
  foreach(dir ${A_GLOB_DIRS})
    file(GLOB_RECURSE globbed CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND srcs ${globbed})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  if(NOT A_COST)
    math(EXPR A_COST "${A_TIMEOUT} / 4")
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${A_NAME} ${srcs})
  if(A_UNITY_BATCH)
    set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE ${A_UNITY_BATCH})
  endif()
  if(VUD_SANITIZER_TEST_RUNTIME)
    target_sources(${A_NAME} PRIVATE ${VUD_SANITIZER_TEST_RUNTIME})
    target_include_directories(${A_NAME} PRIVATE ${CMAKE_BINARY_DIR}/sanitizers)
  endif()
  if(VUD_SANITIZER_OPENCV_SERIAL)
    target_sources(${A_NAME} PRIVATE ${VUD_SANITIZER_OPENCV_SERIAL})
    target_link_libraries(${A_NAME} PRIVATE OpenCV::core)
  endif()
  target_compile_options(${A_NAME} PRIVATE ${VUD_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${A_NAME}_${i} COMMAND ${A_NAME})
    set_tests_properties(${A_NAME}_${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i};VUD_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}"
      LABELS "${A_LABELS}"
      TIMEOUT ${A_TIMEOUT}
      COST ${A_COST}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

# vud_add_bench(NAME context_bench SRCS ... DEPS ...)
#   Optimised. A sanitizer build never runs the benchmarks: where one builds
#   them (the tsan preset; the ci preset leaves them out, so that the test
#   command fits a small machine) they are built unoptimised, without debug
#   information and without instrumentation of their own.
function(vud_add_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  if(VUD_SANITIZE)
    target_compile_options(${A_NAME} PRIVATE ${VUD_WARNINGS} -O0 -g0 -fno-sanitize=all)
  else()
    target_compile_options(${A_NAME} PRIVATE ${VUD_WARNINGS} -O2)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  vud_link_malloc(${A_NAME})
endfunction()

# vud_engine_program(lantrix)
#   A program with the face-recognition engine linked in whole: the wrapper
#   fills its table with the entries' addresses, so nothing else references
#   them. The engine loads ONNX Runtime from the folder of the library path
#   the program computes, <folder of the program>/lib: a link to the build's
#   folder of runtime links (the library under the names the engine loads),
#   which the runtime accepts where VUD_ONNXRUNTIME_DIRS names it. Sanitizer
#   builds run the program under the command-line tests: it gets the test
#   binaries' runtime options and suppressions.
function(vud_engine_program target)
  if(VUD_SANITIZER_TEST_RUNTIME)
    target_sources(${target} PRIVATE ${VUD_SANITIZER_TEST_RUNTIME})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/sanitizers)
  endif()
  if(VUD_SANITIZER_OPENCV_SERIAL)
    target_sources(${target} PRIVATE ${VUD_SANITIZER_OPENCV_SERIAL})
  endif()
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,engine::service>")
  add_dependencies(${target} onnxruntime_links)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:${target}>/lib
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${VUD_INFERENCE_ORT_LINKS}
            $<TARGET_FILE_DIR:${target}>/lib
    VERBATIM)
endfunction()
