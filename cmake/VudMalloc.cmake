# The allocator of the program and the benchmarks.
#
# Trees of the task queue are built on a publisher's thread and freed on
# its receivers' threads; glibc's arenas serve such cross-thread frees with
# a lock and poor reuse. A thread-caching allocator linked into the program
# replaces malloc and operator new for the whole process. Sanitizer builds
# keep the sanitizer's own allocator, and the tests keep the system's.
set(VUD_MALLOC "jemalloc" CACHE STRING
    "Allocator linked into the program and the benchmarks: jemalloc | mimalloc | tcmalloc | system")
set_property(CACHE VUD_MALLOC PROPERTY STRINGS jemalloc mimalloc tcmalloc system)

if(NOT VUD_SANITIZE AND NOT VUD_MALLOC STREQUAL "system")
  set(_vud_malloc_names_jemalloc jemalloc)
  set(_vud_malloc_names_mimalloc mimalloc)
  set(_vud_malloc_names_tcmalloc tcmalloc_minimal)
  if(NOT DEFINED _vud_malloc_names_${VUD_MALLOC})
    message(FATAL_ERROR "VUD_MALLOC: unknown allocator '${VUD_MALLOC}'")
  endif()
  find_library(VUD_MALLOC_LIBRARY NAMES ${_vud_malloc_names_${VUD_MALLOC}})
  if(NOT VUD_MALLOC_LIBRARY)
    message(FATAL_ERROR "VUD_MALLOC: ${VUD_MALLOC} not found (scripts/setup.sh installs it), "
                        "or configure with -DVUD_MALLOC=system")
  endif()
endif()

# Links the chosen allocator into an executable.
function(vud_link_malloc target)
  if(VUD_MALLOC_LIBRARY AND NOT VUD_SANITIZE AND NOT VUD_MALLOC STREQUAL "system")
    # Named even though nothing refers to it by name, so that it is loaded
    # first and its malloc takes the place of glibc's.
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE ${VUD_MALLOC_LIBRARY})
    if(VUD_MALLOC STREQUAL "jemalloc")
      # Its options travel with the program.
      target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/jemalloc_options.c
                                       ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/jemalloc_stats.c)
    endif()
  endif()
endfunction()
