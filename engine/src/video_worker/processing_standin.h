// What frame finishing hands to template processing: the queue of samples
// waiting to become templates. This is the least of it that finishing
// needs: the processing threads that take the tasks belong to template
// processing and are not part of this worker yet, so queued tasks wait
// until a test (or those threads) takes them.
#pragma once

#include <mutex>
#include <vector>

#include "sample/raw_sample.h"
#include "video_worker/track_records.h"

namespace deze::facerec::vardovideoworker {

struct ProcessingBlock {
  // One sample of a track waiting to be made into a template.
  struct Face4Processing {
    int stream_id = 0;
    int frame_id = 0;
    float quality = 0;
    RawSample sample;
    // The track's, when the task was made.
    bool need_more_matches = false;
    // The track's best sample when it was taken.
    bool this_is_best_quality = false;
    // May be taken now; other tasks wait.
    bool must_be_processed = false;
    // The track has a full series of samples under way or behind it.
    bool enough_samples = false;
    TrackedFacePtr tracked_face;
  };

  explicit ProcessingBlock(int processing_queue_size_limit)
      : processing_queue_size_limit(processing_queue_size_limit) {}

  std::mutex tasks_mutex;
  std::vector<Face4Processing> processing_task;
  // 0 or less: the queue is never trimmed.
  const int processing_queue_size_limit;
};

using Face4Processing = ProcessingBlock::Face4Processing;

}  // namespace deze::facerec::vardovideoworker
