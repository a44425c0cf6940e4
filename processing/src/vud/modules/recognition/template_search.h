// The stages of the 1:N nearest-template search over an array index. Each
// stage works on one range of its items, so the matcher runs one task per
// worker thread; the stages of one search write disjoint parts of the pair
// buffer (one row of n pairs per query, row q at q * n).
//
// Pair order: smaller distance first, then smaller template position, so
// the stored results never depend on the thread count or on how the ranges
// fall.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vud/data/context.h"

namespace vud::modules::template_search {

using Pair = std::pair<float, std::uint32_t>;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline bool pairLess(const Pair& a, const Pair& b) {
  return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
}

// `count` over `parts` consecutive ranges, the first count % parts ones a
// unit longer.
void split_ranges(std::uint64_t count, std::uint64_t parts, Ranges& ranges);

// One or two stages and the candidate count C of a search.
struct Plan {
  bool two_stages = false;
  std::int64_t candidates = 0;
};
// n templates, L full and S short elements, k results per query.
Plan choosePlan(std::int64_t n, std::int64_t full_elements, std::int64_t short_elements, bool use_acceleration,
                std::int64_t candidate_divisor, std::int64_t candidates_per_result, std::int64_t k);

// Four-bit features of `elements` elements (two a byte): pair q * n + h for
// templates [first, end) of every query.
void search_first_stage(std::uint64_t n, std::uint64_t nq, std::int64_t elements,
                        const std::vector<const unsigned char*>& queries,
                        const std::vector<const unsigned char*>& features, std::vector<Pair>& buffer,
                        std::uint64_t first, std::uint64_t end);

// The C smallest pairs of each row of queries [first, end) into its first C
// slots, in no order.
void search_nth_element_stage(std::uint64_t candidates, std::uint64_t n, std::uint64_t first, std::uint64_t end,
                              std::vector<Pair>& buffer);

// Full-feature distances for slots [first, end) of every row.
void search_second_stage(std::uint64_t n, std::uint64_t nq, std::int64_t elements,
                         const std::vector<const unsigned char*>& queries,
                         const std::vector<const unsigned char*>& features, std::vector<Pair>& buffer,
                         std::uint64_t first, std::uint64_t end);

// The k best of the C candidates of each query [first, end), ascending, into
// *results[q * k + j] ("index" and "distance"; "index" -1 past C). The
// result objects are taken by pointer, prepared on the calling thread, so
// the tasks never touch the array node they share.
void search_last_sort_and_store_stage(std::uint64_t n, std::uint64_t candidates, std::uint64_t k,
                                      std::vector<Pair>& buffer,
                                      const std::vector<vud::data::context::v2::Context*>& results,
                                      std::uint64_t first, std::uint64_t end);

}  // namespace vud::modules::template_search
