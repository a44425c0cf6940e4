// A count that grows (drops, spooled documents), told at once when it
// first grows and then at most once a period, so that a peer that stays
// slow costs one line a period, not one a drop.
#pragma once

#include <chrono>
#include <cstdint>

namespace vud::utils {

class PacedReport {
 public:
  using Clock = std::chrono::steady_clock;

  // How much `total` grew since the last report when one is due at `now`
  // (the report counts as made then); 0 when none is.
  uint64_t due(uint64_t total, Clock::time_point now, Clock::duration period) {
    if (total == reported_) return 0;
    if (reported_ != 0 && now - last_ < period) return 0;
    const uint64_t fresh = total - reported_;
    reported_ = total;
    last_ = now;
    return fresh;
  }

 private:
  uint64_t reported_ = 0;
  Clock::time_point last_;
};

}  // namespace vud::utils
