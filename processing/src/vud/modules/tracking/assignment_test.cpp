// IoU cost, track-list operations and the thresholded linear assignment.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "vud/modules/tracking/byte_tracker.h"
#include "vud/utils/rassert.h"
#include "vud/testing/expect_throw.h"

namespace assignment_test {

using vud::modules::BYTETracker;
using vud::modules::STrack;
using Matrix = BYTETracker::CostMatrix;

// A track with an identifier and a tlbr box, its ages set by frame numbers.
STrack track(int id, std::vector<float> tlbr = {0, 0, 9, 9}, std::int64_t frame = 0,
             int start = 0) {
  STrack t(STrack::tlbr_to_tlwh(tlbr), 0.9F, id, false);
  // Identity and age are set by hand, so a test needs no tracker run. The age is the frame minus
  // the start: frame 20 with start 10 makes a track of age 10.
  t.track_id = id;
  t.frame_id = frame;
  t.start_frame = start;
  return t;
}

// Keeps the list's order, so comparing the result checks order as well as membership.
std::vector<int> ids(const std::vector<STrack>& tracks) {
  std::vector<int> out;
  for (const STrack& t : tracks) out.push_back(t.track_id);
  return out;
}

TEST(TrackSets, IouOfBoxes) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    float iou;
    const char* why;
  };
  // Box edges are inclusive, so 0 to 10 is 11 wide. In the second case each box has 121 pixels and
  // they share one column of 11, hence 11 / (121 + 121 - 11) = 11 / 231. Starting at 11 instead of
  // 10 leaves no common column.
  const Case cases[] = {
      {{0, 0, 9, 9}, {0, 0, 9, 9}, 1.0F, "identical boxes"},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 11.0F / 231, "sharing one column: iw = 1"},
      {{0, 0, 10, 10}, {11, 0, 21, 10}, 0.0F, "side by side"},
      {{0, 0, 10, 10}, {0, 11, 10, 21}, 0.0F, "one above the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Matrix m = BYTETracker::ious({c.a}, {c.b});
    ASSERT_EQ(m.size(), 1U);
    EXPECT_FLOAT_EQ(m[0][0], c.iou);
    const Matrix cost = BYTETracker::iou_distance({track(1, c.a)}, {track(2, c.b)});
    EXPECT_FLOAT_EQ(cost[0][0], 1 - c.iou);
  }
  // An empty side on either hand gives a matrix without rows, even when one track faces an empty
  // list.
  EXPECT_TRUE(BYTETracker::ious({}, {{0, 0, 9, 9}}).empty());
  EXPECT_TRUE(BYTETracker::iou_distance({track(1)}, std::vector<STrack>{}).empty());
  std::vector<STrack> two{track(1), track(2)};
  std::vector<STrack*> none;
  // Starting at -1 shows that both counts are written. They matter because an empty matrix no
  // longer tells how many tracks stood on the other side.
  int rows = -1;
  int cols = -1;
  EXPECT_TRUE(BYTETracker::iou_distance(none, two, rows, cols).empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 2);
}

TEST(TrackSets, JoinAndSubtractByIdentifier) {
  struct Case {
    std::vector<int> a;
    std::vector<int> b;
    std::vector<int> joined;
    std::vector<int> subtracted;
    const char* why;
  };
  const Case cases[] = {
      {{1, 2}, {2, 3, 3}, {1, 2, 3}, {1}, "B's known and repeated identifiers skipped"},
      {{4, 4}, {}, {4, 4}, {4}, "A's own repeats kept by the join, not by the difference"},
      {{5, 2, 5}, {2}, {5, 2, 5}, {5}, "difference keeps the first of equal identifiers"},
      {{7, 3}, {}, {7, 3}, {3, 7}, "difference comes in ascending identifiers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<STrack> a;
    std::vector<STrack> b;
    // Frames 0, 10, 20 tell tracks with equal identifiers apart, which the check of frame_id below
    // depends on.
    for (std::size_t k = 0; k < c.a.size(); ++k) a.push_back(track(c.a[k], {0, 0, 9, 9}, 10 * k));
    for (int id : c.b) b.push_back(track(id));
    EXPECT_EQ(ids(BYTETracker::joint_stracks(a, b)), c.joined);
    // The pointer form is given addresses inside a, so a must not grow or go away while pa is in
    // use.
    std::vector<STrack*> pa;
    for (STrack& t : a) pa.push_back(&t);
    std::vector<int> viaPointers;
    for (STrack* t : BYTETracker::joint_stracks(pa, b)) viaPointers.push_back(t->track_id);
    EXPECT_EQ(viaPointers, c.joined);
    const std::vector<STrack> sub = BYTETracker::sub_stracks(a, b);
    EXPECT_EQ(ids(sub), c.subtracted);
    // Only the case {5, 2, 5} starts with 5. Its two tracks numbered 5 carry frames 0 and 20, so
    // frame 0 identifies the first.
    if (!sub.empty() && c.a.front() == 5) {
      EXPECT_EQ(sub[0].frame_id, 0) << "the first of equal identifiers";
    }
  }
}

TEST(TrackSets, DuplicatesLoseTheYoungerTrack) {
  // Boxes of IoU 0.9 (cost 0.1) pair; the older track survives, A's on a tie.
  const std::vector<float> box{0, 0, 99, 99};
  const std::vector<float> near{0, 0, 99, 89};  // 100 x 90 inside 100 x 100: IoU 0.9
  struct Case {
    int ageA;
    int ageB;
    std::vector<int> keptA;
    std::vector<int> keptB;
    std::vector<int> removed;
  };
  // Ages are frame minus start. At 10 against 5 track 2 goes, at 5 against 10 track 1 goes, and at
  // 7 against 7 the one removed is track 1, from A.
  const Case cases[] = {
      {10, 5, {1}, {}, {2}},
      {5, 10, {}, {2}, {1}},
      {7, 7, {}, {2}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ageA * 100 + c.ageB);
    // Both tracks are at frame 20 and only the start differs: an age of 5 means start 15.
    std::vector<STrack> a{track(1, box, 20, 20 - c.ageA)};
    std::vector<STrack> b{track(2, near, 20, 20 - c.ageB)};
    std::vector<STrack> keptA{track(99)};  // outputs are appended to
    std::vector<STrack> keptB;
    std::vector<STrack> removed;
    BYTETracker::remove_duplicate_stracks(keptA, keptB, a, b, removed);
    // Track 99 was in the list before the call and has to stay in front of whatever is added.
    std::vector<int> expectA{99};
    expectA.insert(expectA.end(), c.keptA.begin(), c.keptA.end());
    EXPECT_EQ(ids(keptA), expectA);
    EXPECT_EQ(ids(keptB), c.keptB);
    ASSERT_EQ(ids(removed), c.removed);
    EXPECT_EQ(removed[0].state, vud::modules::Removed);
  }

  // The boundary at float precision: 1 - IoU is exact in float, so a cost
  // of 0.15F itself cannot arise; the nearest costs on either side of 0.15
  // decide. Lower the second box's bottom one float step at a time.
  const std::vector<STrack> a{track(1, {0, 0, 99, 99}, 10, 0)};
  auto costTo = [&a](float bottom) {
    return BYTETracker::iou_distance(a, {track(2, {0, 0, 99, bottom}, 10, 5)})[0][0];
  };
  // Rows 0 to 84 are 85 of the 100 in the first box, hence 0.85.
  float bottom = 84.0F;  // IoU 0.85F: cost 0.14999998
  // Costs are widened to double and compared with the double 0.15. The float 0.15F is slightly
  // larger, about 0.150000006, and would be a different limit.
  ASSERT_LT(static_cast<double>(costTo(bottom)), 0.15);
  float below = bottom;
  // Shrinking the second box lowers the IoU and raises the cost. On leaving the loop, below is the
  // last edge with a cost under 0.15 and bottom the first at or over it. The step limit ends the
  // search if the cost never crosses, and the next assertion then fails.
  for (int step = 0; step < 1000 && static_cast<double>(costTo(bottom)) < 0.15; ++step) {
    below = bottom;
    bottom = std::nextafter(bottom, 0.0F);
  }
  ASSERT_GE(static_cast<double>(costTo(bottom)), 0.15);
  ASSERT_LT(costTo(bottom) - 0.15F, 1e-6F);
  struct Boundary {
    float bottom;
    std::size_t removed;
  };
  // Under 0.15 the pair counts as duplicates and one track is removed; from 0.15 on both are kept.
  for (const Boundary c : {Boundary{below, 1}, Boundary{bottom, 0}}) {
    SCOPED_TRACE(costTo(c.bottom));
    // Each pass gets its own copy, while a stays as it is for costTo.
    std::vector<STrack> pairA = a;
    std::vector<STrack> pairB{track(2, {0, 0, 99, c.bottom}, 10, 5)};
    std::vector<STrack> keptA;
    std::vector<STrack> keptB;
    std::vector<STrack> removed;
    BYTETracker::remove_duplicate_stracks(keptA, keptB, pairA, pairB, removed);
    EXPECT_EQ(removed.size(), c.removed);
    // No track may vanish: those kept and those removed add up to the two put in.
    EXPECT_EQ(keptA.size() + keptB.size(), 2 - c.removed);
  }
}

TEST(TrackSets, Colour) {
  // The expected values fit (index + 3) times 37, 17 and 29, each modulo 255. For -10 that is -7 *
  // 37 = -259, and since the C++ remainder keeps the sign, -4; -119 and -203 are already in range.
  EXPECT_EQ(BYTETracker::get_color(0), cv::Scalar(111, 51, 87, 0));
  EXPECT_EQ(BYTETracker::get_color(-3), cv::Scalar(0, 0, 0, 0));
  EXPECT_EQ(BYTETracker::get_color(-10), cv::Scalar(-4, -119, -203, 0));
}

// Collects what linear_assignment hands back: matches as {row, column} pairs, then the rows and
// the columns left without a partner.
struct Assigned {
  std::vector<std::vector<int>> matches;
  std::vector<int> rows;
  std::vector<int> cols;
};

Assigned assign(Matrix cost, int rows, int cols, float thresh) {
  Assigned a;
  BYTETracker::linear_assignment(cost, rows, cols, thresh, a.matches, a.rows, a.cols);
  return a;
}

TEST(LinearAssignment, Examples) {
  struct Case {
    Matrix cost;
    int rows;
    int cols;
    float thresh;
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedRows;
    std::vector<int> unmatchedCols;
    const char* why;
  };
  // The first case shows why sizes are passed separately: an empty matrix cannot tell that there
  // are 2 rows and 3 columns. In the last, taking the smallest cost first would pair 0.1 with 0.3
  // for 0.4 in all, while 0.2 + 0.15 = 0.35 is the optimum.
  const Case cases[] = {
      {{}, 2, 3, 0.8F, {}, {0, 1}, {0, 1, 2}, "no rows: everything unmatched"},
      {{{0.3F}}, 1, 1, 0.8F, {{0, 0}}, {}, {}, "below the threshold"},
      {{{0.9F}}, 1, 1, 0.8F, {}, {0}, {0}, "above the threshold"},
      {{{0.2F}, {0.1F}}, 2, 1, 0.8F, {{1, 0}}, {0}, {}, "the cheaper row wins"},
      {{{0.9F, 0.95F}, {0.85F, 0.99F}}, 2, 2, 0.8F, {}, {0, 1}, {0, 1}, "all above"},
      {{{0.1F, 0.2F, 0.7F}, {0.15F, 0.7F, 0.3F}}, 2, 3, 0.8F, {{0, 1}, {1, 0}}, {}, {2},
       "global optimum, not greedy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Assigned a = assign(c.cost, c.rows, c.cols, c.thresh);
    EXPECT_EQ(a.matches, c.matches);
    EXPECT_EQ(a.rows, c.unmatchedRows);
    EXPECT_EQ(a.cols, c.unmatchedCols);
  }
}

TEST(LinearAssignment, SolverWrapper) {
  std::vector<int> rowsol;
  std::vector<int> colsol;
  // Two rows against three columns: without extension a matrix that is not square is refused under
  // both limits tried here.
  const Matrix wide{{0.1F, 0.2F, 0.3F}, {0.4F, 0.5F, 0.6F}};
  for (float limit : {0.5F, 1e20F}) {
    SCOPED_TRACE(limit);
    vud::testing::expectThrowText<vud::utils::rassert::Error>(
        [&] { BYTETracker::lapjv(wide, rowsol, colsol, false, limit, true); },
        "Assertion failed (ERROR: extend_cost=false), error code: 0x4b4bbff9.");
  }
  // Square, no extension, no limit: solved as it is, complete.
  const Matrix square{{4, 1, 3}, {2, 0, 5}, {3, 2, 2}};
  const float noLimit = 9.3e18F;
  // The minimum takes 1 from row 0, 2 from row 1 and 2 from row 2, 5 in all. rowsol gives the
  // column for each row, colsol the row for each column.
  EXPECT_DOUBLE_EQ(BYTETracker::lapjv(square, rowsol, colsol, false, noLimit, true), 5);
  EXPECT_EQ(rowsol, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(colsol, (std::vector<int>{1, 0, 2}));
  // Extended without a limit: filler at largest + 1, so min(R, C) pairs.
  const Matrix costly{{50, 60, 70}, {80, 95, 99}};
  // 60 + 80 = 140 beats 50 + 95 = 145 and the other pairings. Column 2 is left over and reads -1,
  // as there are only two rows.
  BYTETracker::lapjv(costly, rowsol, colsol, true, noLimit, false);
  EXPECT_EQ(rowsol, (std::vector<int>{1, 0}));
  EXPECT_EQ(colsol, (std::vector<int>{1, 0, -1}));
}

// The minimum of sum(cost - thresh) over every partial matching whose pairs
// are all at or below thresh.
double bestPartialMatching(const Matrix& cost, float thresh, std::size_t row,
                           std::vector<bool>& used) {
  if (row == cost.size()) return 0;
  // Starts from leaving this row unmatched, which adds nothing. With a threshold of 0.8 and one
  // column costing 0.2 and 0.1, the choices are 0, -0.6 and -0.7, so the second row gets the
  // column.
  double best = bestPartialMatching(cost, thresh, row + 1, used);
  for (std::size_t j = 0; j < cost[row].size(); ++j) {
    if (used[j] || cost[row][j] > thresh) continue;
    // used is shared by the whole recursion, so the mark must be taken back after the call for the
    // next column to start from the same state.
    used[j] = true;
    best = std::min(best, static_cast<double>(cost[row][j]) - thresh +
                              bestPartialMatching(cost, thresh, row + 1, used));
    used[j] = false;
  }
  return best;
}

TEST(LinearAssignment, ReachesTheExhaustiveOptimumAndNeverPassesTheThreshold) {
  // The fixed seed makes the generator repeat its sequence, so a failing round can be run again.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> size(1, 6);
  std::uniform_real_distribution<float> value(0, 1);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // At most 5 rows and 6 columns keep the exhaustive search small enough for 400 rounds.
    const int rows = std::min(size(rng), 5);
    const int cols = size(rng);
    const float thresh = value(rng);
    Matrix cost(static_cast<std::size_t>(rows), std::vector<float>(static_cast<std::size_t>(cols)));
    for (auto& r : cost) {
      // Every third round rounds costs to quarters (0.6 becomes 0.5), so equal costs turn up often
      // and ties are exercised.
      for (float& v : r) v = round % 3 == 0 ? std::round(value(rng) * 4) / 4 : value(rng);
    }
    const Assigned a = assign(cost, rows, cols, thresh);
    double sum = 0;
    std::vector<bool> rowSeen(static_cast<std::size_t>(rows), false);
    std::vector<bool> colSeen(static_cast<std::size_t>(cols), false);
    for (const auto& m : a.matches) {
      const float c = cost[static_cast<std::size_t>(m[0])][static_cast<std::size_t>(m[1])];
      // A cost equal to the threshold may still be matched, as in bestPartialMatching.
      EXPECT_LE(c, thresh);
      sum += static_cast<double>(c) - thresh;
      rowSeen[static_cast<std::size_t>(m[0])] = true;
      colSeen[static_cast<std::size_t>(m[1])] = true;
    }
    for (int r : a.rows) EXPECT_FALSE(rowSeen[static_cast<std::size_t>(r)]);
    for (int c : a.cols) EXPECT_FALSE(colSeen[static_cast<std::size_t>(c)]);
    // Matched and unmatched must add up to the full count on each side, so none is dropped.
    EXPECT_EQ(a.matches.size() + a.rows.size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(a.matches.size() + a.cols.size(), static_cast<std::size_t>(cols));
    std::vector<bool> used(static_cast<std::size_t>(cols), false);
    // Compares sums rather than pairs, since with tied costs several matchings can reach the same
    // optimum. The tolerance covers rounding.
    EXPECT_NEAR(sum, bestPartialMatching(cost, thresh, 0, used), 1e-5);
  }
}

}  // namespace assignment_test
