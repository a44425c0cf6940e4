/*
 * Checks DepthSolver through its public accessors, and solve() against an independent solution in
 * double precision. randomViews supplies views that are affine images of one flat point set, so a
 * shape of constant depth can explain them. solverFailure turns a refusal into its message text
 * for comparison. Fixed seeds make the inputs repeat from run to run.
 */
#include "face_liveness/depth_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include <opencv2/core.hpp>

#include "vud/utils/rassert.h"

namespace vud::face_liveness {
namespace {

// Catches assertion errors only; any other exception passes through and fails the test.
std::string solverFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return e.what();
  }
  return "no failure";
}

// Views of `count` random points, each view a small random affine image of
// one base set.
std::vector<std::vector<cv::Point2d>> randomViews(int views, int count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> coordinate(-50, 50);
  std::uniform_real_distribution<double> wobble(-0.2, 0.2);
  std::vector<cv::Point2d> base(count);
  for (cv::Point2d& p : base) p = {coordinate(random), coordinate(random)};
  std::vector<std::vector<cv::Point2d>> result;
  for (int v = 0; v < views; ++v) {
    // The wobble of at most 0.2 keeps the determinant at 0.8 * 0.8 - 0.2 * 0.2 = 0.6 or more, so
    // no view collapses to a line.
    const double a = 1 + wobble(random), b = wobble(random), c = wobble(random),
                 d = 1 + wobble(random);
    std::vector<cv::Point2d> view;
    for (const cv::Point2d& p : base) {
      // The offsets of 300 + 10 v and 200 put the views far from the origin and apart from each
      // other, so the normalisation has real work to do.
      view.emplace_back(a * p.x + b * p.y + 300 + 10 * v, c * p.x + d * p.y + 200);
    }
    result.push_back(view);
  }
  return result;
}

TEST(DepthSolver, InitAcceptsTwoViewsOfThreePointsAndRefusesLessOrUnequalViews) {
  const std::vector<cv::Point2d> three = {{0, 0}, {10, 0}, {0, 10}};
  const std::vector<cv::Point2d> two = {{0, 0}, {10, 0}};
  const std::vector<cv::Point2d> four = {{0, 0}, {10, 0}, {0, 10}, {5, 5}};
  DepthSolver solver;
  // The smallest input allowed, exactly at both limits.
  EXPECT_NO_THROW(solver.init({three, three}));
  EXPECT_EQ(solver.pointsCount(), 3);
  // Each case passes the checks before the one it names. In the last, only the third view differs,
  // so the comparison has to go beyond the second.
  struct Case {
    std::vector<std::vector<cv::Point2d>> data;
    const char* message;
  } const cases[] = {
      {{three}, "Assertion 'data.size() > 1' failed, error code: 0x00000000."},
      {{two, two}, "Assertion 'data[0].size() > 2' failed, error code: 0x00000000."},
      {{three, three, four},
       "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000."},
  };
  for (const Case& c : cases) {
    // The messages quote the conditions in init word for word, so rewording a condition there
    // means changing them here.
    EXPECT_EQ(solverFailure([&] { solver.init(c.data); }), c.message);
  }
}

TEST(DepthSolver, InitNormalisesEveryViewAndStartsFromTheMeanShape) {
  const auto views = randomViews(4, 12, 1);
  DepthSolver solver;
  EXPECT_TRUE(std::isnan(solver.computeError()));
  solver.init(views);

  // The starting cameras pass x and y through, so the first error must equal the mean distance of
  // each observation from its point's mean over the views. That is summed here without the
  // solver's projections.
  double expected = 0;
  for (const auto& view : solver.data()) {
    cv::Point2d centre(0, 0);
    double distance = 0;
    for (const cv::Point2f& p : view) centre += cv::Point2d(p);
    // The centroid lies at the origin, so the length of a point is its distance to the centroid.
    for (const cv::Point2f& p : view) distance += cv::norm(cv::Point2d(p));
    EXPECT_NEAR(centre.x / view.size(), 0, 1e-5);
    EXPECT_NEAR(centre.y / view.size(), 0, 1e-5);
    EXPECT_NEAR(distance / view.size(), 10, 1e-4);
  }
  for (size_t k = 0; k < solver.points().size(); ++k) {
    cv::Point2d mean(0, 0);
    for (const auto& view : solver.data()) mean += cv::Point2d(view[k]);
    mean /= static_cast<double>(views.size());
    EXPECT_FLOAT_EQ(solver.points()[k].z, 1);
    for (const auto& view : solver.data()) expected += cv::norm(cv::Point2d(view[k]) - mean);
  }
  expected /= static_cast<double>(views.size() * solver.points().size());
  EXPECT_NEAR(solver.computeError(), expected, 1e-4);
}

TEST(DepthSolver, FixedDepthsStayAndThePolynomialDrivesThemWhenFitted) {
  const auto views = randomViews(5, 15, 2);
  DepthSolver solver;
  solver.init(views);
  const float start = solver.computeError();
  for (int i = 0; i < 20; ++i) {
    solver.makeFullStep(0.4f, false, false);
    // Checked after each step, as a small drift in depth could go unnoticed at the end.
    for (const cv::Point3f& p : solver.points()) ASSERT_FLOAT_EQ(p.z, 1) << "step " << i;
  }
  EXPECT_LT(solver.computeError(), start);

  // Starting afresh puts the depths back to 1 and the polynomial back to its constant, so the
  // second fit owes nothing to the first.
  solver.init(views);
  for (int i = 0; i < 10; ++i) {
    solver.makeFullStep(0.4f, false, true);
    for (const cv::Point3f& p : solver.points()) {
      // Holds because the polynomial step runs last and takes z from the x and y of the same
      // round. A points step after it would break the equality.
      ASSERT_FLOAT_EQ(p.z, solver.polinomAt(p.x, p.y)) << "step " << i;
    }
  }

  // The earlier steps cleared the flag and init leaves it alone, so a full step with free depths
  // is needed to set it again before the refusal can be tested.
  solver.makeFullStep(0.4f, true, false);
  EXPECT_TRUE(solver.useZ());
  EXPECT_EQ(solverFailure([&] { solver.makePolinomZStep(0.4f); }),
            "Assertion '!_use_z_flag' failed, error code: 0x00000000.");
}

// Least squares of the same residual list in double precision, unscaled.
template <int N>
std::vector<double> referenceStep(const std::vector<miniceres::Jet<float, N>>& residuals) {
  // Solves the Jacobian system directly, without forming normal equations or scaling columns, so
  // it shares neither technique with solve().
  cv::Mat_<double> jacobian(static_cast<int>(residuals.size()), N);
  cv::Mat_<double> values(static_cast<int>(residuals.size()), 1);
  for (size_t r = 0; r < residuals.size(); ++r) {
    for (int n = 0; n < N; ++n) jacobian(static_cast<int>(r), n) = residuals[r].v[n];
    // The sign is turned because the step has to cancel the residual: v * x = -a.
    values(static_cast<int>(r)) = -residuals[r].a;
  }
  cv::Mat_<double> x;
  cv::solve(jacobian, values, x, cv::DECOMP_SVD);
  return std::vector<double>(x.begin(), x.end());
}

template <int N>
void expectSolveAgrees(unsigned seed) {
  SCOPED_TRACE(N);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  for (int trial = 0; trial < 5; ++trial) {
    // Four times as many residuals as unknowns makes the system overdetermined. The column sizes
    // below grow from 1 to 1 + 10 (N - 1), which is 71 for N = 8.
    std::vector<miniceres::Jet<float, N>> residuals(4 * N);
    for (auto& r : residuals) {
      r.a = value(random);
      // Columns of very different sizes: the scaling must handle them.
      for (int n = 0; n < N; ++n) r.v[n] = value(random) * static_cast<float>(1 + 10 * n);
    }
    std::array<float, N> delta;
    solve<N>(residuals, delta);
    const std::vector<double> expected = referenceStep<N>(residuals);
    for (int n = 0; n < N; ++n) EXPECT_NEAR(delta[n], expected[n], 1e-4) << "parameter " << n;
  }
}

TEST(DepthSolver, SolveMatchesADoublePrecisionLeastSquaresStep) {
  expectSolveAgrees<3>(3);
  expectSolveAgrees<6>(4);
  expectSolveAgrees<8>(5);
}

TEST(DepthSolver, AZeroDerivativeColumnGetsAZeroStepThroughTheSvdFallBack) {
  std::mt19937 random(6);
  std::uniform_real_distribution<float> value(-1, 1);
  // v[2] is not assigned below; it has to stay zero as constructed, as the depth column does in
  // makePointsStep when depths are fixed.
  std::vector<miniceres::Jet<float, 3>> residuals(10);
  for (auto& r : residuals) {
    r.a = value(random);
    r.v[0] = value(random);
    r.v[1] = value(random);
  }
  std::array<float, 3> delta;
  solve<3>(residuals, delta);
  // Compared exactly, since a tiny step here would let fixed depths creep over many rounds.
  EXPECT_EQ(delta[2], 0);
  // The zero column must not disturb the other two steps, which still have to match the reference.
  const std::vector<double> expected = referenceStep<3>(residuals);
  EXPECT_NEAR(delta[0], expected[0], 1e-4);
  EXPECT_NEAR(delta[1], expected[1], 1e-4);
}

}  // namespace
}  // namespace vud::face_liveness
