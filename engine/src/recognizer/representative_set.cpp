#include "recognizer/representative_set.h"

#include <algorithm>
#include <cstdint>

namespace deze::facerec::cnnrimpl::representative_set {

namespace {

using vud::utils::rassert::failNoExpression;
using vud::utils::rassert::failPlain;

// The search's state: which templates are in the set, read by the cost.
class Medoids {
 public:
  Medoids(const std::vector<double>& distances, const signed char* inviolable_flags, int n)
      : distances_(distances), n_(static_cast<std::size_t>(n)), in_set_(n_), inviolable_(n_) {
    for (std::size_t t = 0; t < n_; ++t) {
      inviolable_[t] = inviolable_flags[t] != 0 ? 1 : 0;
      in_set_[t] = inviolable_[t];
    }
    members_.reserve(n_);
  }

  // The sum over templates outside the set of the distance to the nearest
  // member (the first member in ascending order wins ties), in ascending
  // template order.
  double cost() {
    members_.clear();
    for (std::size_t c = 0; c < n_; ++c)
      if (in_set_[c]) members_.push_back(c);
    double total = 0.0;
    for (std::size_t t = 0; t < n_; ++t) {
      if (in_set_[t]) continue;
      if (members_.empty()) failNoExpression(0x44f84573);
      const double* row = distances_.data() + t * n_;
      double nearest = row[members_.front()];
      for (std::size_t m = 1; m < members_.size(); ++m) {
        if (row[members_[m]] < nearest) nearest = row[members_[m]];
      }
      total += nearest;
    }
    return total;
  }

  // Adds the candidate that gives the lowest cost, the lowest index on
  // equal costs.
  void buildPass() {
    std::size_t best = n_;
    double best_cost = 0.0;
    for (std::size_t c = 0; c < n_; ++c) {
      if (in_set_[c]) continue;
      in_set_[c] = 1;
      const double tried = cost();
      in_set_[c] = 0;
      if (best == n_ || tried < best_cost) {
        best = c;
        best_cost = tried;
      }
    }
    if (best == n_) failNoExpression(0xad1c7162);
    in_set_[best] = 1;
  }

  // Makes the first of the swaps that lower `current` the most; false when
  // none lowers it strictly.
  bool swapPass(double& current) {
    std::size_t removed = n_;
    std::size_t added = n_;
    double best_cost = current;
    for (std::size_t r = 0; r < n_; ++r) {
      if (!in_set_[r] || inviolable_[r]) continue;
      for (std::size_t a = 0; a < n_; ++a) {
        if (in_set_[a]) continue;
        in_set_[r] = 0;
        in_set_[a] = 1;
        const double tried = cost();
        in_set_[a] = 0;
        in_set_[r] = 1;
        if (tried < best_cost) {
          removed = r;
          added = a;
          best_cost = tried;
        }
      }
    }
    if (!(current > best_cost)) return false;
    in_set_[removed] = 0;
    in_set_[added] = 1;
    current = best_cost;
    return true;
  }

  // The set in ascending order, checked whole before anything is written.
  void write(int* chosen_indexes, int set_size) const {
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(set_size));
    for (std::size_t t = 0; t < n_; ++t) {
      if (inviolable_[t] && !in_set_[t]) failNoExpression(0xba414a13);
      if (in_set_[t]) chosen.push_back(static_cast<int>(t));
    }
    if (chosen.size() != static_cast<std::size_t>(set_size)) failNoExpression(0x9bcb7ed5);
    std::copy(chosen.begin(), chosen.end(), chosen_indexes);
  }

  int size() const { return static_cast<int>(std::count(in_set_.begin(), in_set_.end(), 1)); }

 private:
  const std::vector<double>& distances_;
  const std::size_t n_;
  // Bytes, not bits: the cost reads them in its innermost loop.
  std::vector<unsigned char> in_set_;
  std::vector<unsigned char> inviolable_;
  std::vector<std::size_t> members_;
};

}  // namespace

void checkArguments(bool has_templates, const signed char* inviolable_flags, int templates_count,
                    const int* chosen_indexes, int set_size) {
  if (!has_templates) failPlain("templates", 0xc88918e3);
  if (inviolable_flags == nullptr) failPlain("templates_inviolable_flags", 0x940c452f);
  if (templates_count <= 0) failPlain("templates_count > 0", 0xa363aa3a);
  if (chosen_indexes == nullptr) failPlain("choosen_set_indexes_out", 0x768a8b55);
  if (set_size <= 0) failPlain("set_size > 0", 0x7c36a266);
  if (set_size > templates_count) failPlain("set_size <= templates_count", 0xb18c4fdc);
}

bool chooseWithoutDistances(const signed char* inviolable_flags, int templates_count,
                            int* chosen_indexes, int set_size) {
  if (set_size == templates_count) {
    for (int i = 0; i < set_size; ++i) chosen_indexes[i] = i;
    return true;
  }
  const auto inviolable_count =
      static_cast<int>(std::count_if(inviolable_flags, inviolable_flags + templates_count,
                                     [](signed char flag) { return flag != 0; }));
  if (set_size < inviolable_count) failPlain("set_size >= inviolable_count", 0xd4a22fd9);
  if (set_size == inviolable_count) {
    int written = 0;
    for (int i = 0; i < templates_count; ++i)
      if (inviolable_flags[i] != 0) chosen_indexes[written++] = i;
    return true;
  }
  if (templates_count > kRepresentativeSetLimit) failPlain("templates_count <= 512", 0x5eb1c0d4);
  return false;
}

void chooseByDistances(const std::vector<double>& distances, const signed char* inviolable_flags,
                       int templates_count, int* chosen_indexes, int set_size) {
  Medoids medoids(distances, inviolable_flags, templates_count);
  for (int size = medoids.size(); size < set_size; ++size) medoids.buildPass();
  double current = medoids.cost();
  while (medoids.swapPass(current)) {
  }
  medoids.write(chosen_indexes, set_size);
}

}  // namespace deze::facerec::cnnrimpl::representative_set
