// The matcher's tree search: the knn nearest templates of each query in a
// vantage-point tree, with their positions and raw distances.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/template_index_module.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// Distances are squared, and squared distances break the triangle
// inequality that the pruning rests on: a side is skipped only when the
// ball of the bound around the query cannot reach it in Euclidean terms,
// √d + √bound ≥ √radius for the outer side and √d < √radius + √bound for
// the inner one. The slack absorbs the float rounding of the distances, so
// a doubtful side is visited. Negative distances (the -1 of templates of
// two kinds) are compared as they are.
constexpr double kSlack = 1e-6;

bool nonNegative(double d, double radius, double bound) { return d >= 0 && radius >= 0 && bound >= 0; }

bool outerReachable(double d, double radius, double bound) {
  if (!nonNegative(d, radius, bound)) return d >= radius - bound;
  return std::sqrt(d) + std::sqrt(bound) >= std::sqrt(radius) * (1 - kSlack);
}

bool innerReachable(double d, double radius, double bound) {
  if (!nonNegative(d, radius, bound)) return d < radius + bound;
  return std::sqrt(d) < (std::sqrt(radius) + std::sqrt(bound)) * (1 + kSlack);
}

}  // namespace

void MatcherModule::searchInVPTree(Context& data) {
  if (!data.contains("template_index_tree")) throw std::runtime_error("not template_index_tree");
  const std::int64_t knn = data.get<std::int64_t>("knn", std::int64_t{1});
  // A negative count is taken as one larger than any array: every template.
  const auto k = static_cast<std::uint64_t>(knn);

  // The state lives only for this request, also when a step throws.
  struct Reset {
    MatcherModule& m;
    ~Reset() {
      m.tree_items = nullptr;
      m.tree_item_count = 0;
      m.tree_root.reset();
    }
  } reset{*this};

  Context& items = data["template_index"];
  tree_items = &items[0L];
  tree_item_count = items.size();
  tree_root = data["template_index_tree"].get<std::shared_ptr<Node>>();

  data["results"] = Context();
  Context found;
  if (const Context* queries = data.findMember("queries")) {
    for (const Context& query : *queries) searchInIndex(query, k, found);
  }
  // Farthest first per query, queries in order: reversed at once, each
  // query's results run nearest first and the last query's come first.
  Context& results = data["results"];
  for (auto i = static_cast<std::int32_t>(found.size()) - 1; i >= 0; --i) {
    results.push_back(std::move(found[static_cast<long>(i)]));
  }
}

void MatcherModule::searchInIndex(const Context& query, std::uint64_t k, Context& output) {
  // Nothing to keep: the descent would drop a candidate from an empty queue.
  if (k == 0) return;
  tree_bound = std::numeric_limits<double>::max();
  std::priority_queue<HeapItem> heap;
  searchInIndex(tree_root.get(), query, k, heap);
  while (!heap.empty()) {
    Context result;
    result["index"] = static_cast<std::int64_t>(heap.top().index);
    result["distance"] = heap.top().distance;
    output.push_back(std::move(result));
    heap.pop();
  }
}

void MatcherModule::searchInIndex(Node* node, const Context& query, std::uint64_t k,
                                  std::priority_queue<HeapItem>& heap) {
  if (node == nullptr) return;
  if (node->index < 0 || static_cast<std::size_t>(node->index) >= tree_item_count) {
    throw std::runtime_error("the tree names template position " + std::to_string(node->index) +
                             ", the template_index array holds " + std::to_string(tree_item_count) +
                             ": it is not the array the tree was built over");
  }
  double d = 0;
  try {
    d = distance(tree_items[node->index], query);
  } catch (const TemplateSizeError& e) {
    throw TemplateSizeError("the template at position " + std::to_string(node->index) + " and the query: " +
                            e.what());
  }
  if (d < tree_bound) {
    if (heap.size() == k) heap.pop();
    heap.push(HeapItem{node->index, d});
    if (heap.size() == k) tree_bound = heap.top().distance;
  }
  if (!node->inner && !node->outer) return;

  // The side of the query first, then the other when the bound (read anew)
  // can still reach it.
  if (d < node->radius) {
    searchInIndex(node->inner.get(), query, k, heap);
    if (outerReachable(d, node->radius, tree_bound)) searchInIndex(node->outer.get(), query, k, heap);
  } else {
    searchInIndex(node->outer.get(), query, k, heap);
    if (innerReachable(d, node->radius, tree_bound)) searchInIndex(node->inner.get(), query, k, heap);
  }
}

}  // namespace vud::modules
