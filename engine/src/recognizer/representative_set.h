// The representative templates of a group: the k of n templates that make
// the sum, over all n, of the distance to the nearest chosen one as small as
// a k-medoids search finds it (a greedy build, then best-improvement swaps),
// with the caller's inviolable templates always chosen. Every cost is
// recomputed in full, terms in ascending template order in double
// precision; ties go to the lowest index and a swap must lower the cost
// strictly, so a result never depends on anything but the distances.
//
// Cost: n² doubles for the distance matrix and about k²·n² steps per phase,
// so the time grows with n⁴ at k = n / 2. Groups that need distances are
// therefore limited to kRepresentativeSetLimit templates: at 512, about
// 35 ms of one core at k = 5 and 70 s at k = 256 (2 MB of matrix), by
// bench/representative_set_bench. Taking the whole group, or exactly the
// inviolable templates, computes no distance and has no limit.
//
// No state, no threads: the recogniser runs it under its matching flag.
#pragma once

#include <cstddef>
#include <vector>

#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl {

inline constexpr int kRepresentativeSetLimit = 512;

namespace representative_set {

// The argument checks that need no template, in their order.
void checkArguments(bool has_templates, const signed char* inviolable_flags, int templates_count,
                    const int* chosen_indexes, int set_size);

// The whole group, or exactly set_size inviolable templates: writes the
// answer and returns true. Otherwise checks that the group fits the limit
// and returns false.
bool chooseWithoutDistances(const signed char* inviolable_flags, int templates_count,
                            int* chosen_indexes, int set_size);

// The search over an n × n matrix whose cells pairing two inviolable
// templates are never read.
void chooseByDistances(const std::vector<double>& distances, const signed char* inviolable_flags,
                       int templates_count, int* chosen_indexes, int set_size);

}  // namespace representative_set

// Writes `set_size` ascending indexes into `chosen_indexes`, only on
// success. `distance(a, b)` is called once per pair that is not two
// inviolable templates, lower index first, rows in order; its errors pass
// out unchanged. Throws rassert::Error for the argument checks, then
// 0x5eb1c0d4 for a group over the limit.
template <typename T, typename Distance>
void chooseRepresentativeSet(const T* const* templates, const signed char* inviolable_flags,
                             int templates_count, int* chosen_indexes, int set_size,
                             Distance&& distance) {
  representative_set::checkArguments(templates != nullptr, inviolable_flags, templates_count,
                                     chosen_indexes, set_size);
  for (int i = 0; i < templates_count; ++i) {
    if (templates[i] == nullptr) vud::utils::rassert::failPlain("templates[i]", 0x99002bcd);
  }
  if (representative_set::chooseWithoutDistances(inviolable_flags, templates_count, chosen_indexes,
                                                 set_size)) {
    return;
  }
  const auto n = static_cast<std::size_t>(templates_count);
  std::vector<double> distances(n * n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (inviolable_flags[i] != 0 && inviolable_flags[j] != 0) continue;
      const double d = distance(*templates[i], *templates[j]);
      distances[i * n + j] = d;
      distances[j * n + i] = d;
    }
  }
  representative_set::chooseByDistances(distances, inviolable_flags, templates_count,
                                        chosen_indexes, set_size);
}

}  // namespace deze::facerec::cnnrimpl
