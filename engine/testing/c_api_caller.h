/* A caller of the engine's exported interface written in C (c_api_caller.c,
 * compiled by the C compiler with capi/vud_c_api.h alone); the tests call
 * its functions. Each returns 0, or the line of the first call that went
 * wrong, with that call's error (if any) in `failure`. Every handle and
 * every buffer they get is released through the entries before they
 * return. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CCallerFailure {
  uint32_t code;
  char message[1024];
} CCallerFailure;

/* Builds {"a": {"list": [1, 2.5, true], "n": 5, "s": "text"}} and saves it
 * to `path`. */
int cCallerBuildAndSave(const char* path, CCallerFailure* failure);

/* Loads `path` and compares it with the tree above (`equal`), then with
 * "n" changed to 6 (`equal_after_change`); `reading` gets the keys of "a"
 * and the text of "s" as "list,n,s:text". */
int cCallerReload(const char* path, int* equal, int* equal_after_change, char* reading,
                  size_t reading_size, CCallerFailure* failure);

/* Loads `path`, which must fail: the failure is the error. */
int cCallerLoadMissing(const char* path, CCallerFailure* failure);

#ifdef __cplusplus
} /* extern "C" */
#endif
