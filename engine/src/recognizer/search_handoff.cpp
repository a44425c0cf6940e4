/*
 * Binds one search stage's work division and its last-stage call to the threads that run them,
 * keeping by value what a task needs.
 */
#include "recognizer/search_handoff.h"

#include "vud/modules/recognition/template_search.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl {

void split_ranges(uint64_t work_count, uint64_t threads_count, WorkRanges& ranges) {
  vud::modules::template_search::split_ranges(work_count, threads_count, ranges);
  // The last end must equal the work count. No ranges count as 0, so 0 items on 0 threads pass
  // while 5 items fail.
  const uint64_t offset = ranges.empty() ? 0 : ranges.back().second;
  if (offset != work_count) vud::utils::rassert::failPlain("offset == work_count", 0x2942746d);
}

std::function<void()> makeLastStageTask(LastStageFunction stage, uint64_t row_length,
                                        uint64_t candidates_count, int64_t k,
                                        DistancePair* distance_pairs,
                                        const util::ROCCurve& roc_curve,
                                        const Recognizer::SearchResultPtrs& results,
                                        const std::pair<uint64_t, uint64_t>& range) {
  // Captured by value, so only the pointed-to arrays must outlive the task.
  return [stage, row_length, candidates_count, k, distance_pairs, roc_curve, results, range] {
    // A negative k would wrap to a huge count.
    stage(row_length, candidates_count, static_cast<uint64_t>(k), distance_pairs, roc_curve,
          results, range.first, range.second);
  };
}

}  // namespace deze::facerec::cnnrimpl
