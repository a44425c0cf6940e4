// What the 1:N search of a method hands to the worker threads of its index:
// the division of one stage's items into one contiguous range per thread,
// and the task of the last stage, which owns its copy of the ROC curve so
// that no two threads read one curve object.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"

namespace deze::facerec::cnnrimpl {

using DistancePair = std::pair<float, uint32_t>;
using WorkRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// Leaves exactly `threads_count` ranges [begin, end) covering 0 to
// `work_count` in order, the first work_count % threads_count a unit
// longer. Throws rassert::Error 0x2942746d, with `ranges` empty, for no
// threads and some work.
void split_ranges(uint64_t work_count, uint64_t threads_count, WorkRanges& ranges);

// The last stage over queries [first_query, end_query): sorts the first
// `candidates_count` pairs of each query's row (`row_length` pairs) and
// stores its k nearest through `results`, reading the curve.
using LastStageFunction = void (*)(uint64_t row_length, uint64_t candidates_count, uint64_t k,
                                   DistancePair* distance_pairs, const util::ROCCurve& roc_curve,
                                   const Recognizer::SearchResultPtrs& results,
                                   uint64_t first_query, uint64_t end_query);

// A task that calls `stage` over `range` with its own deep copy of
// `roc_curve` and of the `results` record (the arrays are the caller's).
// Copying the task copies the curve again.
std::function<void()> makeLastStageTask(LastStageFunction stage, uint64_t row_length,
                                        uint64_t candidates_count, int64_t k,
                                        DistancePair* distance_pairs,
                                        const util::ROCCurve& roc_curve,
                                        const Recognizer::SearchResultPtrs& results,
                                        const std::pair<uint64_t, uint64_t>& range);

}  // namespace deze::facerec::cnnrimpl
