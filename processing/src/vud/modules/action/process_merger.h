// ProcessMerger: turns the per-window class scores of every person (after
// ActionAggregator) into action processes, one per person and class:
// opened by a score at or above the class's threshold, continued by passing
// windows that start within the class's gap after its end, finalized by the
// first window that starts beyond it.
//
// Settings: the aggregator's tree; per class "max_merge_time_gap" (seconds
// of the node settings are passed as given; the merger treats the value as
// milliseconds of the window stamps, truncated) and "treshold" (double).
// Construction refuses a gap that is negative, not finite or beyond 2^64
// and a threshold that is not finite, naming the key.
//
// `put` returns {} or {"processes": [records]}: each record {"id", "type":
// "action", "action", "object": {"id", "bbox"}, "time_interval",
// "real_time_interval", "frame_time_interval", "finalized"}. One thread
// calls it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "vud/data/context.h"

namespace vud::modules {

class ProcessMerger {
 public:
  struct ProcessInfo {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string id;
    std::uint64_t real_start = 0;
    std::uint64_t real_end = 0;
    std::uint64_t first_frame = 0;
    std::uint64_t last_frame = 0;
    vud::data::context::v2::Context bbox;
  };

  explicit ProcessMerger(const vud::data::context::v2::Context& settings);

  vud::data::context::v2::Context put(const vud::data::context::v2::Context& window);

  const std::map<std::pair<std::string, std::string>, ProcessInfo>& openProcesses() const {
    return open_;
  }

 private:
  std::map<std::string, std::uint64_t> gaps_;
  std::map<std::string, double> thresholds_;
  std::map<std::pair<std::string, std::string>, ProcessInfo> open_;
};

}  // namespace vud::modules

namespace vud::har {
// The JSON file at `path` as a tree; a file that cannot be opened gives an
// empty tree, text that is not JSON the reader's error.
vud::data::context::v2::Context getContextFromJson(const std::string& path);
}  // namespace vud::har
