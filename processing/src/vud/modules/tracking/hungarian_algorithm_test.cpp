// The Hungarian solver: small matrices with known answers, random integer
// matrices against scipy's linear_sum_assignment, and the refused inputs.
#include "vud/modules/tracking/hungarian_algorithm.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/child_process.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace hungarian_algorithm_test {

using Matrix = std::vector<std::vector<double>>;

// What one call to Solve yields, bundled so a test can check both parts.
struct Solved {
  std::vector<int> assignment;
  double cost;
};

Solved solve(const Matrix& m) {
  // Starts with stale values, so a Solve that appended to the vector or left it alone would fail
  // the comparisons, the empty matrix included.
  Solved s{{42, 43}, -1};
  s.cost = HungarianAlgorithm().Solve(m, s.assignment);
  return s;
}

TEST(HungarianAlgorithm, KnownAnswers) {
  struct Case {
    Matrix costs;
    std::vector<int> assignment;
    double cost;
    const char* why;
  };
  // In the first case greedy row 0 takes column 0 for 1 and leaves row 1 a 4, total 5; the optimum
  // is 2 + 2 = 4.
  const Case cases[] = {
      {{{1, 2, 3}, {2, 4, 6}}, {1, 0}, 4, "not the greedy [0, 1] of 5"},
      {{{1, 2}, {2, 1}, {3, 3}}, {0, 1, -1}, 2, "more rows than columns: one row left out"},
      {{{0, 0, 0}, {0, 0, 0}}, {0, 1}, 0, "ties: row r gets column r"},
      {{{0, 0}, {0, 0}, {0, 0}}, {0, 1, -1}, 0, "ties with more rows"},
      {{{7}}, {0}, 7, "one element"},
      {{{}, {}}, {-1, -1}, 0, "rows without columns"},
      {{}, {}, 0, "no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Solved s = solve(c.costs);
    EXPECT_EQ(s.assignment, c.assignment);
    EXPECT_EQ(s.cost, c.cost);
  }
}

TEST(HungarianAlgorithm, NegativeCostsWarnOncePerElementAndStillSolve) {
  ::testing::internal::CaptureStderr();
  // Three of the six costs are negative, hence three warning lines. The best pairs are -3 in row 0
  // and -5 in row 1, total -8.
  const Solved s = solve({{-1, 2, -3}, {4, -5, 6}});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.assignment, (std::vector<int>{2, 1}));
  EXPECT_EQ(s.cost, -8);
  const std::string line = "All matrix elements have to be non-negative.\n";
  std::string expected;
  for (int i = 0; i < 3; ++i) expected += line;
  EXPECT_EQ(printed, expected);
}

TEST(HungarianAlgorithm, RefusesRaggedRowsAndCostsThatAreNotFinite) {
  struct Case {
    Matrix costs;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first two cases are refused by Solve's own row check, the others by the solver after
  // flattening. The 3 x 2 case would report a wrong position if row and column were mixed up in
  // the index arithmetic.
  const Case cases[] = {
      {{{1, 2}, {3}}, "cost matrix row 1 holds 1 values, row 0 holds 2"},
      {{{1}, {2, 3}}, "cost matrix row 1 holds 2 values, row 0 holds 1"},
      {{{1, 2}, {3, inf}}, "cost at row 1, column 1 is not finite"},
      {{{-inf, 2}}, "cost at row 0, column 0 is not finite"},
      {{{1, std::nan("")}, {3, 4}, {5, 6}}, "cost at row 0, column 1 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker value: it must survive the throw, whichever of the two checks refuses the matrix.
    std::vector<int> assignment{9};
    vud::testing::expectThrowText<std::invalid_argument>(
        [&] { HungarianAlgorithm().Solve(c.costs, assignment); }, c.text);
    EXPECT_EQ(assignment, std::vector<int>{9}) << "nothing written";
  }
}

// Whether /usr/bin/python3 has scipy; the reason when it has not.
std::string scipyMissing(const vud::testing::TempDir& dir) {
  // Receives the probe's output, which becomes the reason for skipping.
  const std::string log = dir.file("probe.txt");
  const int status = vud::testing::runProgram(
      {"/usr/bin/python3", "-c", "import numpy, scipy.optimize"}, log);
  if (status == 0) return "";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return "/usr/bin/python3 cannot import scipy (python3-scipy): " + text.str();
}

TEST(HungarianAlgorithm, TotalsEqualScipysOnRandomIntegerMatrices) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  // Without the source directory the reference script cannot be located, so the test is skipped,
  // not failed.
  if (source == nullptr) GTEST_SKIP() << "VUD_SOURCE_DIR is not set (ctest sets it)";
  const vud::testing::TempDir dir;
  const std::string missing = scipyMissing(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;

  // Sizes up to 50 x 80 in both orientations; small value ranges make many
  // ties, large ones few. Integer values are exact in doubles.
  std::mt19937 rng(58);
  struct Sized {
    int rows, columns, range;
  };
  std::vector<Sized> sizes = {{1, 1, 5}, {1, 9, 5}, {9, 1, 5}, {50, 80, 1000}, {80, 50, 1000},
                              {50, 80, 3}, {80, 50, 3}, {50, 50, 100}};
  std::uniform_int_distribution<int> dimension(1, 30);
  // The largest value grows by 7 each time, from 1 to 274, on top of the hand-picked shapes above.
  for (int i = 0; i < 40; ++i) sizes.push_back({dimension(rng), dimension(rng), 1 + i * 7});

  std::ofstream file(dir.file("matrices.txt"));
  std::vector<double> totals;
  std::vector<std::string> names;
  for (const Sized& z : sizes) {
    std::uniform_int_distribution<int> value(0, z.range);
    Matrix m(static_cast<std::size_t>(z.rows), std::vector<double>(static_cast<std::size_t>(z.columns)));
    file << z.rows << ' ' << z.columns << '\n';
    for (auto& row : m) {
      for (double& v : row) {
        // The same value goes to the solver and to the file, so both sides solve identical
        // matrices.
        v = value(rng);
        file << v << ' ';
      }
      file << '\n';
    }
    const Solved s = solve(m);
    // A valid assignment of min(R, C) distinct columns.
    std::set<int> used;
    // Rows left out hold -1 and are passed over; a column used twice makes the insert fail.
    for (int c : s.assignment) {
      if (c >= 0) {
        EXPECT_TRUE(used.insert(c).second);
      }
    }
    EXPECT_EQ(used.size(), static_cast<std::size_t>(std::min(z.rows, z.columns)));
    // Totals and names are kept in file order, to be matched by index with the script's output.
    totals.push_back(s.cost);
    names.push_back(std::to_string(z.rows) + " x " + std::to_string(z.columns) + " in [0, " +
                    std::to_string(z.range) + "]");
  }
  // Flushes the matrices to disk before the child process reads them.
  file.close();

  const std::string log = dir.file("totals.txt");
  const int status = vud::testing::runProgram(
      {"/usr/bin/python3", std::string(source) + "/tests/data/linear_sum_assignment.py",
       dir.file("matrices.txt")},
      log);
  std::ifstream printed(log);
  // On failure the log holds the script's messages, which are shown here in place of totals.
  ASSERT_EQ(status, 0) << std::string(std::istreambuf_iterator<char>(printed), {});
  for (std::size_t i = 0; i < totals.size(); ++i) {
    double scipy = -1;
    ASSERT_TRUE(printed >> scipy) << "no total for " << names[i];
    // Only totals are compared, because with ties two solvers may pick different, equally cheap
    // pairs. Exact equality is sound: at most 50 pairs of up to 1000 sum to 50000, which a double
    // holds exactly.
    EXPECT_EQ(totals[i], scipy) << names[i];
  }
}

}  // namespace hungarian_algorithm_test
