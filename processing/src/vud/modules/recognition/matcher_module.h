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
//
// The tree search (searchInVPTree, called directly; the call operator never
// runs it) walks the vantage-point tree of template_index_module.h:
// Request:  {"template_index_tree": shared_ptr<Node>, "template_index": the
//            reordered array the tree was built over, "knn": 1,
//            "queries": [{"template", "template_size"}, ...]}
//   → "results": [{"index", "distance"}, ...]: knn per query nearest first,
//     the last query's first; an empty Context when there are none.
// It uses the tree fields below; one tree search at a time per module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "vud/modules/processing_block.h"
#include "vud/modules/recognition/roc_curve.h"
#include "vud/utils/parallel_worker.h"

struct Node;

namespace vud::modules {

class MatcherModule : public ProcessingBlock {
 public:
  explicit MatcherModule(const vud::data::context::v2::Context& settings);
  ~MatcherModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

  // Answers a tree request. Throws "not template_index_tree" without a
  // tree, std::out_of_range for an empty "template_index", the
  // type-mismatch error for a "knn" that is not std::int64_t, and
  // std::runtime_error when the tree names a position beyond the given
  // array. A negative "knn" asks for every template, 0 for none.
  void searchInVPTree(vud::data::context::v2::Context& data);

  // A candidate of one query; the priority queue's top is the farthest.
  struct HeapItem {
    std::int32_t index;
    double distance;
    bool operator<(const HeapItem& other) const { return distance < other.distance; }
  };

 private:
  // Appends the k nearest of one query to `output`, farthest first.
  void searchInIndex(const vud::data::context::v2::Context& query, std::uint64_t k,
                     vud::data::context::v2::Context& output);
  // The descent below `node`, keeping the k nearest in `heap`.
  void searchInIndex(Node* node, const vud::data::context::v2::Context& query, std::uint64_t k,
                     std::priority_queue<HeapItem>& heap);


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

  // Tree search state, set only while searchInVPTree runs: element 0 of the
  // request's "template_index", its element count, the pruning bound (the
  // k-th best distance so far) and the tree.
  vud::data::context::v2::Context* tree_items = nullptr;
  std::size_t tree_item_count = 0;
  double tree_bound = 0;
  std::shared_ptr<Node> tree_root;
};

}  // namespace vud::modules
