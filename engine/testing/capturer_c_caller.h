/* A caller of the capturer's entries written in C (capturer_c_caller.c,
 * compiled by the C compiler): it runs frames through a capturer and keeps
 * the count and ids of each frame's samples. The entries come as function
 * pointers, as the client wrapper's table holds them; the samples reach the
 * caller through a capture callback and its context, which `count` and `at`
 * read back. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CCallerSamplesFunc)(void* context, void* const* samples, int count);

typedef struct CCallerCapturerEntries {
  void (*capture_raw_image)(void* capturer, const void* data, int width, int height, int format,
                            void* context, CCallerSamplesFunc callback, void** exception);
  int (*sample_get_id)(void* sample, void** exception);
  uint32_t (*error_code)(void* exception);
  void (*destroy)(void* object);
} CCallerCapturerEntries;

typedef struct CCallerSamples {
  void* context;
  CCallerSamplesFunc callback;
  int (*count)(void* context);
  void* (*at)(void* context, int index);
} CCallerSamples;

/* Captures `frames` BGR frames of width × height (3 bytes a pixel, one after
 * the other in `pixels`). counts[f] gets frame f's sample count; ids gets
 * every sample's id in order, at most `ids_size`. Every sample is
 * destroyed. Returns 0, or 1 + the frame whose capture failed, with the
 * failure's code in `code` (its error object destroyed). */
int cCallerCaptureFrames(const CCallerCapturerEntries* entries, void* capturer,
                         const unsigned char* pixels, int width, int height, int frames,
                         const CCallerSamples* samples, int* counts, int* ids, int ids_size,
                         uint32_t* code);

#ifdef __cplusplus
} /* extern "C" */
#endif
