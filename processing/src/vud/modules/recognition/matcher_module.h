// MatcherModule: the "MATCHER_MODULE" block, the 1:N search. For every
// query template it finds the "knn" nearest templates of an array index
// (short features first, the best candidates re-ranked on full features, on
// its own pool of "threads_count" threads) and writes one result per query
// and rank: position in the index, distance, and the far, frr and score of
// the method's ROC curve, the same numbers the verification block gives.
//
// Settings: {"template_extractor_method": "1000_1", "threads_count": 1,
//            "use_acceleration": true}
// Request:  {"queries": [{"template": template}, ...],
//            "template_index": shared_ptr<TemplateIndexArray>, "knn": 1}
//   → "results": [{"index", "distance", "far", "frr", "score"}, ...],
//     knn per query in ascending distance; "index" -1 alone past the index.
//
// One call at a time per module. Searches of one index from several
// modules take turns on the index's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vud/modules/processing_block.h"
#include "vud/modules/recognition/roc_curve.h"
#include "vud/utils/parallel_worker.h"

namespace vud::modules {

class MatcherModule : public ProcessingBlock {
 public:
  explicit MatcherModule(const vud::data::context::v2::Context& settings);
  ~MatcherModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

 private:
  std::int32_t threads_count = 1;
  vud::utils::parallel_worker::ParallelWorker worker;
  bool use_acceleration_flag = true;
  bool float_features = false;
  std::string template_key;
  std::int32_t element_count = 0;
  std::int32_t short_element_count = 0;
  std::int32_t candidate_divisor = 200;
  std::int32_t candidates_per_result = 1000;
  std::vector<std::function<void()>> tasks;
  vud::utils::recognizer_utils::ROCCurve roc_curve;
};

}  // namespace vud::modules
