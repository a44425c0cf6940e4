// ActionAggregator: reduces the classifier's per-label scores of every
// person of a window to one score per output class, and the window's time
// grid to its first and last stamp.
//
// Settings: {class: {"operation": "sum" | "min" | "max" (anything else
// counts as "sum"), "actions": [labels]}, ...}; other keys of an entry are
// the merger's. Over an empty label list "sum", "min" and "max" give 0.
// Stateless between calls; one thread calls it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

class ActionAggregator : public ProcessingBlock {
 public:
  explicit ActionAggregator(const vud::data::context::v2::Context& settings);
  ~ActionAggregator() override = default;

  // Rewrites "timestamps" and every person's "action_scores" in place.
  void operator()(vud::data::context::v2::Context& window) override;

  // The score of output `position` from one person's per-label scores.
  double getScore(const vud::data::context::v2::Context& scores, int position);

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> outputs_;
  std::map<std::string, int> positions_;
  std::map<std::string, int> operations_;
};

}  // namespace vud::modules
