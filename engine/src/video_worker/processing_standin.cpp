// The processing queue's intake as frame finishing uses it: new tasks are
// queued in order; the waiting tasks of ended tracks are dropped.
#include <algorithm>
#include <mutex>
#include <vector>

#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

void VardoVideoWorker::addNewAndRemoveDeadProcessingTasks(
    int stream_id, const std::vector<Face4Processing>& new_tasks,
    const std::vector<int>& dead_track_ids) {
  if (new_tasks.empty() && dead_track_ids.empty()) return;
  const std::lock_guard<std::mutex> lock(_processing_block.tasks_mutex);
  std::vector<Face4Processing>& queue = _processing_block.processing_task;
  for (const Face4Processing& ntask : new_tasks) {
    RASSERT(ntask.tracked_face, 0x91e1671e);
    RASSERT(ntask.stream_id == stream_id, 0xb04d00bb);
    queue.push_back(ntask);
  }
  const auto dead = [&](const Face4Processing& task) {
    if (task.stream_id != stream_id || task.must_be_processed) return false;
    if (std::find(dead_track_ids.begin(), dead_track_ids.end(), task.sample.getID()) ==
        dead_track_ids.end())
      return false;
    task.tracked_face->in_template_processing.fetch_sub(1);
    return true;
  };
  queue.erase(std::remove_if(queue.begin(), queue.end(), dead), queue.end());
}

}  // namespace deze::facerec::vardovideoworker
