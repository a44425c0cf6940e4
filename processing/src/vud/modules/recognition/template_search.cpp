/*
 * Finds the nearest templates for a batch of queries in steps that can each be split into ranges.
 * choosePlan decides whether a cheap pass over short features pays off, and split_ranges cuts the
 * work. The first stage fills a row of pairs per query; with two stages, nth_element gathers the C
 * best in front and the second stage rescores them on full features. The last stage sorts and
 * stores. The steps share the pair buffer, so one step must finish all its ranges before the next
 * starts.
 */
#include "vud/modules/recognition/template_search.h"

#include <algorithm>

#include "vud/utils/int4_distance.h"

namespace vud::modules::template_search {

using vud::data::context::v2::Context;

namespace {
// Two elements share a byte and an odd count rounds up: 5 elements read 3 bytes, including the
// spare half of the last one.
float searchDistanceOf(const unsigned char* a, const unsigned char* b, std::int64_t elements) {
  if (elements <= 0) return 0.f;
  return static_cast<float>(utils::int4Distance(a, b, static_cast<std::size_t>((elements + 1) / 2)));
}
}  // namespace

// Ten items over four parts give [0,3), [3,6), [6,8) and [8,10). With more parts than items the
// last ranges are empty, which the stages accept. Zero parts must return before the division.
void split_ranges(std::uint64_t count, std::uint64_t parts, Ranges& ranges) {
  ranges.resize(parts);
  if (parts == 0) return;
  const std::uint64_t base = count / parts;
  const std::uint64_t extra = count % parts;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t length = base + (i < extra ? 1 : 0);
    ranges[i] = {start, start + length};
    start += length;
  }
}

// With n = 10000, 512 full and 64 short elements, divisor 100, 10 candidates per result and k = 5,
// C is max(100, 50) = 100. The staged cost is 51200 + 640000 = 691200 against 5120000, so two
// stages win. The divisor must not be zero.
Plan choosePlan(std::int64_t n, std::int64_t full_elements, std::int64_t short_elements, bool use_acceleration,
                std::int64_t candidate_divisor, std::int64_t candidates_per_result, std::int64_t k) {
  Plan plan{false, n};
  if (short_elements <= 0 || !use_acceleration) return plan;
  const std::int64_t wide = n / candidate_divisor;
  const std::int64_t c = wide >= candidates_per_result * k ? wide : candidates_per_result * k;
  // Reading n short features and C full ones must cost fewer elements than
  // reading n full ones.
  const auto all = static_cast<std::uint64_t>(n * full_elements);
  const auto staged = static_cast<std::uint64_t>(c * full_elements + n * short_elements);
  // As the short cost is positive, two stages are chosen only when C is below n, which keeps the
  // later partition inside the row.
  if (all > staged) plan = Plan{true, c};
  return plan;
}

// Slot h of a row belongs to template h, so tasks with different ranges never write the same pair.
// Positions are stored in 32 bits.
void search_first_stage(std::uint64_t n, std::uint64_t nq, std::int64_t elements,
                        const std::vector<const unsigned char*>& queries,
                        const std::vector<const unsigned char*>& features, std::vector<Pair>& buffer,
                        std::uint64_t first, std::uint64_t end) {
  if (nq == 0 || first >= end) return;
  for (std::uint64_t q = 0; q < nq; ++q) {
    Pair* row = buffer.data() + q * n;
    for (std::uint64_t h = first; h < end; ++h) {
      row[h] = Pair(searchDistanceOf(queries[q], features[h], elements), static_cast<std::uint32_t>(h));
    }
  }
}

// Reorders whole rows, so the split is by query here. For C = 3 the pivot is slot 2, and C = 0
// would point before the row.
void search_nth_element_stage(std::uint64_t candidates, std::uint64_t n, std::uint64_t first, std::uint64_t end,
                              std::vector<Pair>& buffer) {
  if (candidates == 0) return;
  for (std::uint64_t q = first; q < end; ++q) {
    Pair* row = buffer.data() + q * n;
    std::nth_element(row, row + (candidates - 1), row + n, pairLess);
  }
}

// The range counts slots, not templates: the pair's second member names the template, and only the
// distance is replaced.
void search_second_stage(std::uint64_t n, std::uint64_t nq, std::int64_t elements,
                         const std::vector<const unsigned char*>& queries,
                         const std::vector<const unsigned char*>& features, std::vector<Pair>& buffer,
                         std::uint64_t first, std::uint64_t end) {
  if (nq == 0 || first >= end) return;
  for (std::uint64_t q = 0; q < nq; ++q) {
    Pair* row = buffer.data() + q * n;
    for (std::uint64_t j = first; j < end; ++j) {
      row[j].first = searchDistanceOf(queries[q], features[row[j].second], elements);
    }
  }
}

void search_last_sort_and_store_stage(std::uint64_t n, std::uint64_t candidates, std::uint64_t k,
                                      std::vector<Pair>& buffer, const std::vector<Context*>& results, std::uint64_t first,
                                      std::uint64_t end) {
  for (std::uint64_t q = first; q < end; ++q) {
    Pair* row = buffer.data() + q * n;
    if (k < candidates) {
      std::partial_sort(row, row + k, row + candidates, pairLess);
    } else {
      std::sort(row, row + candidates, pairLess);
    }
    for (std::uint64_t j = 0; j < k; ++j) {
      Context& result = *results[q * k + j];
      if (j < candidates) {
        result["index"] = static_cast<std::int64_t>(row[j].second);
        result["distance"] = static_cast<double>(row[j].first);
      } else {
        // With k = 5 and C = 3, results 3 and 4 get index -1 and their "distance" is not touched.
        result["index"] = std::int64_t{-1};
      }
    }
  }
}

}  // namespace vud::modules::template_search
