/*
 * Solves the assignment problem by reducing a copy of the costs until enough independent zeros can
 * be starred. Solve checks and flattens the matrix, and assignmentoptimal then runs a small state
 * machine over one Work object, in which each step returns its successor. Stars are the tentative
 * pairs, primes mark candidate zeros, and the cover flags steer the search. The loop ends in
 * step2b, and the total is then summed from the untouched input costs.
 */
#include "vud/modules/tracking/hungarian_algorithm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace {
// Below this a reduced cost counts as zero.
constexpr double kZero = std::numeric_limits<double>::epsilon();

// The tolerance is absolute, about 2.2e-16, whatever the scale of the costs. Step 5 still yields a
// true zero, because it subtracts the least value from itself.
bool isZero(double v) { return std::fabs(v) < kZero; }
}  // namespace

// The arrays of one solve: column-major R x C, element (r, c) at r + R * c.
struct HungarianAlgorithm::Work {
  std::size_t rows = 0;
  std::size_t columns = 0;
  // Number of stars, and so of covered columns, that makes the assignment complete.
  std::size_t minDim = 0;
  std::vector<double> dist;
  std::vector<char> starred;
  std::vector<char> primed;
  // Scratch copy for step4, which must read the old stars while it writes the new ones.
  std::vector<char> newStarred;
  std::vector<char> coveredColumns;
  std::vector<char> coveredRows;
  // The caller's array of `rows` entries, not owned here.
  int* assignment = nullptr;
  // The primed zero where an augmenting path starts.
  std::size_t pathRow = 0;
  std::size_t pathColumn = 0;

  // For 2 rows, element (1, 2) is at 1 + 2 * 2 = 5.
  std::size_t at(std::size_t r, std::size_t c) const { return r + rows * c; }
  // The row of the first starred zero of column c in `stars`, or rows.
  std::size_t starInColumn(const std::vector<char>& stars, std::size_t c) const {
    for (std::size_t r = 0; r < rows; ++r)
      if (stars[at(r, c)]) return r;
    return rows;
  }
  // The column of the first flagged element of row r in `flags`, or columns.
  std::size_t flagInRow(const std::vector<char>& flags, std::size_t r) const {
    for (std::size_t c = 0; c < columns; ++c)
      if (flags[at(r, c)]) return c;
    return columns;
  }
};

double HungarianAlgorithm::Solve(const std::vector<std::vector<double>>& costs,
                                 std::vector<int>& assignment) const {
  const std::size_t rows = costs.size();
  // Must come before costs[0] is read below.
  if (rows == 0) {
    assignment.clear();
    return 0;
  }
  const std::size_t columns = costs[0].size();
  for (std::size_t r = 1; r < rows; ++r) {
    if (costs[r].size() != columns) {
      throw std::invalid_argument("cost matrix row " + std::to_string(r) + " holds " +
                                  std::to_string(costs[r].size()) + " values, row 0 holds " +
                                  std::to_string(columns));
    }
  }
  // The solver takes its sizes as int and reports columns as int.
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (rows > kIntMax || columns > kIntMax) {
    throw std::invalid_argument("cost matrix of " + std::to_string(rows) + " x " +
                                std::to_string(columns) + " is too large");
  }
  std::vector<double> flat(rows * columns);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) flat[r + rows * c] = costs[r][c];

  // A local result keeps the caller's vector untouched if the solver throws.
  std::vector<int> result(rows, -1);
  double cost = 0;
  assignmentoptimal(result.data(), &cost, flat.data(), static_cast<int>(rows),
                    static_cast<int>(columns));
  assignment.clear();
  assignment.insert(assignment.end(), result.begin(), result.end());
  return cost;
}

void HungarianAlgorithm::assignmentoptimal(int* assignment, double* cost, const double* costs,
                                           int rows, int columns) const {
  // Checked before the casts below, which would turn a negative size into a huge one.
  if (rows < 0 || columns < 0) {
    throw std::invalid_argument("cost matrix of " + std::to_string(rows) + " x " +
                                std::to_string(columns) + " has a negative size");
  }
  Work w;
  w.rows = static_cast<std::size_t>(rows);
  w.columns = static_cast<std::size_t>(columns);
  const std::size_t n = w.rows * w.columns;
  // A cost that is not finite never becomes zero: the steps would not end.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(costs[i])) {
      // Inverts the column-major index: with 3 rows, i = 3 is row 0, column 1. With no rows the
      // loop does not run, so there is no division by zero.
      throw std::invalid_argument("cost at row " + std::to_string(i % w.rows) + ", column " +
                                  std::to_string(i / w.rows) + " is not finite");
    }
  }

  // --- Step 1: copy, warn of negative costs.
  for (std::size_t r = 0; r < w.rows; ++r) assignment[r] = -1;
  *cost = 0;
  w.assignment = assignment;
  // The steps alter only this copy; the original costs are needed for the total.
  w.dist.assign(costs, costs + n);
  for (double v : w.dist)
    if (v < 0) std::cerr << "All matrix elements have to be non-negative." << std::endl;
  w.starred.assign(n, 0);
  w.primed.assign(n, 0);
  w.newStarred.assign(n, 0);
  w.coveredColumns.assign(w.columns, 0);
  w.coveredRows.assign(w.rows, 0);

  // --- Step 2: reduce along the smaller dimension and star first zeros.
  if (w.rows <= w.columns) {
    w.minDim = w.rows;
    // Taking a row's least value from the whole row leaves the best assignment unchanged and makes
    // each entry non-negative, even for negative costs. {1, 2, 3}, {2, 4, 6} becomes {0, 1, 2},
    // {0, 2, 4}.
    for (std::size_t r = 0; r < w.rows; ++r) {
      double least = std::numeric_limits<double>::max();
      for (std::size_t c = 0; c < w.columns; ++c) least = std::min(least, w.dist[w.at(r, c)]);
      for (std::size_t c = 0; c < w.columns; ++c) w.dist[w.at(r, c)] -= least;
    }
    for (std::size_t r = 0; r < w.rows; ++r) {
      for (std::size_t c = 0; c < w.columns; ++c) {
        // The break allows one star per row, the covered flag one per column. In the example row 1
        // gets none, as its zero is in column 0, already taken by row 0.
        if (isZero(w.dist[w.at(r, c)]) && !w.coveredColumns[c]) {
          w.starred[w.at(r, c)] = 1;
          w.coveredColumns[c] = 1;
          break;
        }
      }
    }
  } else {
    // Also taken for rows without columns: minDim is 0, step2b finishes at once and each row gets
    // -1.
    w.minDim = w.columns;
    for (std::size_t c = 0; c < w.columns; ++c) {
      double least = std::numeric_limits<double>::max();
      for (std::size_t r = 0; r < w.rows; ++r) least = std::min(least, w.dist[w.at(r, c)]);
      for (std::size_t r = 0; r < w.rows; ++r) w.dist[w.at(r, c)] -= least;
    }
    for (std::size_t c = 0; c < w.columns; ++c) {
      for (std::size_t r = 0; r < w.rows; ++r) {
        if (isZero(w.dist[w.at(r, c)]) && !w.coveredRows[r]) {
          w.starred[w.at(r, c)] = 1;
          w.coveredColumns[c] = 1;
          w.coveredRows[r] = 1;
          break;
        }
      }
    }
    // Row covers only kept the stars in distinct rows here; step3 has to start with no row
    // covered.
    w.coveredRows.assign(w.rows, 0);
  }

  // The starred columns are covered already, so step2a is not needed first.
  Step step = Step::k2b;
  while (step != Step::kDone) {
    switch (step) {
      case Step::k2a: step = step2a(w); break;
      case Step::k2b: step = step2b(w); break;
      case Step::k3: step = step3(w); break;
      case Step::k4: step = step4(w); break;
      case Step::k5: step = step5(w); break;
      case Step::kDone: break;
    }
  }
  computeassignmentcost(w, costs, cost);
}

void HungarianAlgorithm::buildassignmentvector(Work& w) {
  for (std::size_t r = 0; r < w.rows; ++r) {
    // A row holds at most one star, so the first one found is its pair.
    const std::size_t c = w.flagInRow(w.starred, r);
    w.assignment[r] = c < w.columns ? static_cast<int>(c) : -1;
  }
}

void HungarianAlgorithm::computeassignmentcost(const Work& w, const double* costs, double* cost) {
  for (std::size_t r = 0; r < w.rows; ++r) {
    if (w.assignment[r] >= 0) *cost += costs[w.at(r, static_cast<std::size_t>(w.assignment[r]))];
  }
}

// Cover every column holding a starred zero.
HungarianAlgorithm::Step HungarianAlgorithm::step2a(Work& w) {
  // Flags are only set, not cleared: an augmentation leaves a star in each column that had one, so
  // columns still covered stay valid.
  for (std::size_t c = 0; c < w.columns; ++c) {
    if (w.starInColumn(w.starred, c) < w.rows) w.coveredColumns[c] = 1;
  }
  return Step::k2b;
}

// Done when min(R, C) columns are covered.
HungarianAlgorithm::Step HungarianAlgorithm::step2b(Work& w) {
  std::size_t covered = 0;
  for (char c : w.coveredColumns) covered += c ? 1 : 0;
  if (covered == w.minDim) {
    buildassignmentvector(w);
    return Step::kDone;
  }
  return Step::k3;
}

// Prime uncovered zeros; a primed zero without a star in its row starts an
// augmenting path.
HungarianAlgorithm::Step HungarianAlgorithm::step3(Work& w) {
  bool zerosFound = true;
  while (zerosFound) {
    // Uncovering a star's column may expose zeros in a column this pass has already gone by, hence
    // another full pass after each change.
    zerosFound = false;
    for (std::size_t c = 0; c < w.columns; ++c) {
      if (w.coveredColumns[c]) continue;
      for (std::size_t r = 0; r < w.rows; ++r) {
        if (w.coveredRows[r] || !isZero(w.dist[w.at(r, c)])) continue;
        w.primed[w.at(r, c)] = 1;
        const std::size_t starColumn = w.flagInRow(w.starred, r);
        if (starColumn == w.columns) {
          w.pathRow = r;
          w.pathColumn = c;
          return Step::k4;
        }
        // Trades a column cover for a row cover, so the number of covered lines stays equal to the
        // number of stars. That is below minDim here, which guarantees step5 an uncovered element.
        w.coveredRows[r] = 1;
        w.coveredColumns[starColumn] = 0;
        zerosFound = true;
        break;
      }
    }
  }
  return Step::k5;
}

// Augment along the alternating path of primes and stars: one star more.
HungarianAlgorithm::Step HungarianAlgorithm::step4(Work& w) {
  w.newStarred = w.starred;
  // In the example the path starts at (1, 0): that is starred, (0, 0) loses its star, and the
  // prime at (0, 1) becomes one. Rows 0 and 1 end with columns 1 and 0.
  std::size_t c = w.pathColumn;
  w.newStarred[w.at(w.pathRow, c)] = 1;
  std::size_t starRow = w.starInColumn(w.starred, c);
  while (starRow < w.rows) {
    w.newStarred[w.at(starRow, c)] = 0;
    // This prime must exist: the star's column was uncovered in step3 only after a zero in the
    // star's row had been primed.
    c = w.flagInRow(w.primed, starRow);
    w.newStarred[w.at(starRow, c)] = 1;
    starRow = w.starInColumn(w.starred, c);
  }
  w.starred.swap(w.newStarred);
  // Primes and row covers belong to the finished search; left in place they would mislead the next
  // one.
  std::fill(w.primed.begin(), w.primed.end(), 0);
  std::fill(w.coveredRows.begin(), w.coveredRows.end(), 0);
  return Step::k2a;
}

// Shift the least uncovered value into the covered rows: a new zero appears
// among the uncovered elements.
HungarianAlgorithm::Step HungarianAlgorithm::step5(Work& w) {
  // Least value outside all covers; in the example column 0 is covered and h is 1, from element
  // (0, 1).
  double h = std::numeric_limits<double>::max();
  for (std::size_t r = 0; r < w.rows; ++r) {
    if (w.coveredRows[r]) continue;
    for (std::size_t c = 0; c < w.columns; ++c) {
      if (!w.coveredColumns[c]) h = std::min(h, w.dist[w.at(r, c)]);
    }
  }
  for (std::size_t r = 0; r < w.rows; ++r) {
    if (!w.coveredRows[r]) continue;
    for (std::size_t c = 0; c < w.columns; ++c) w.dist[w.at(r, c)] += h;
  }
  // Together with the loop above, elements covered twice gain h, those covered once keep their
  // value and uncovered ones lose h. A starred or primed 0 in a covered row goes 0 + h - h, so
  // marks survive and step3 can resume with them.
  for (std::size_t c = 0; c < w.columns; ++c) {
    if (w.coveredColumns[c]) continue;
    for (std::size_t r = 0; r < w.rows; ++r) w.dist[w.at(r, c)] -= h;
  }
  return Step::k3;
}
