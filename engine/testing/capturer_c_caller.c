/* A caller of the capturer's entries that holds nothing but handles. */
#include "capturer_c_caller.h"

#include <stddef.h>

int cCallerCaptureFrames(const CCallerCapturerEntries* entries, void* capturer,
                         const unsigned char* pixels, int width, int height, int frames,
                         const CCallerSamples* samples, int* counts, int* ids, int ids_size,
                         uint32_t* code) {
  /* Widened to size_t before multiplying, so large frames do not overflow int: 640 × 480 takes
     921600 bytes, and frame 2 starts at byte 1843200. */
  const size_t frame_bytes = (size_t)width * (size_t)height * 3u;
  int kept = 0;
  for (int f = 0; f < frames; ++f) {
    void* exception = NULL;
    entries->capture_raw_image(capturer, pixels + frame_bytes * (size_t)f, width, height,
                               /* BGR */ 2, samples->context, samples->callback, &exception);
    if (exception != NULL) {
      *code = entries->error_code(exception);
      entries->destroy(exception);
      return f + 1;
    }
    /* The callback must replace the previous frame's list, not append to it: the loop starts at 0
       and destroys each sample it reads. */
    counts[f] = samples->count(samples->context);
    for (int i = 0; i < counts[f]; ++i) {
      void* sample = samples->at(samples->context, i);
      const int id = entries->sample_get_id(sample, &exception);
      /* Ids beyond ids_size are dropped, while counts[f] stays complete and the sample is still
         destroyed. */
      if (kept < ids_size) ids[kept++] = id;
      if (exception != NULL) entries->destroy(exception);
      entries->destroy(sample);
    }
  }
  return 0;
}
