/*
 * Checks when DepthJudge declines to judge, which frames survive in a full list, and which
 * verdicts the fits give for generated faces and photos. offerFace feeds a projected shape through
 * addFrame for the tests that judge whole sweeps. evenlyTurned instead builds a list with known
 * yaws whose three dummy points are never fitted. The exchange tests read the result through
 * yaws() in slot order, so they also pin which slot is overwritten.
 */
#include "face_liveness/depth_judge.h"

#include <gtest/gtest.h>

#include <string>

#include "judge_sequences.h"
#include "vud/utils/rassert.h"

namespace vud::face_liveness {
namespace {

using engine_testing::HeadPose;
using Verdict = DepthJudge::Verdict;

// Offers the 3-D face under every pose.
void offerFace(DepthJudge& judge, const std::vector<cv::Point3d>& face,
               const std::vector<HeadPose>& poses) {
  // The seeds restart at 1 in each call, so the same face and poses lead to the same calls every
  // time.
  unsigned seed = 1;
  for (const HeadPose& pose : poses) {
    judge.addFrame(engine_testing::projectFace(face, pose, 0.3, seed++), pose.yaw, pose.pitch);
  }
}

// Checks the numbers as well as the type, because judge() must hand back an untouched default
// verdict.
void expectNotEnough(const Verdict& v) {
  EXPECT_EQ(v.type, Verdict::NOT_ENOUGH_DATA);
  EXPECT_EQ(v.frames_count, 0);
  EXPECT_EQ(v.free_depth_error, 0);
  EXPECT_EQ(v.flat_error, 0);
  EXPECT_EQ(v.polynomial_error, 0);
}

std::vector<float> yaws(const DepthJudge& judge) {
  std::vector<float> result;
  for (const DepthJudge::Frame& f : judge.frames()) result.push_back(f.angles.yaw);
  return result;
}

TEST(DepthJudge, TooFewFramesOrTooLittleTurnGiveNotEnoughData) {
  DepthJudge empty;
  expectNotEnough(empty.judge());
  EXPECT_EQ(empty.getMinAngles().yaw, 1e9f);
  EXPECT_EQ(empty.getMaxAngles().pitch, -1e9f);

  const auto face = engine_testing::face3d21();
  // The rows from -12 to 12 and from -12 to 14 bracket the limit of 25 at level pitch, with
  // spreads of 24 and 26. The row from -5 to 15 misses both the side yaw and the spread.
  struct Case {
    float yaw_from, yaw_to, pitch_swing;
    int frames;
    bool fits;
    const char* why;
  } const cases[] = {
      {-20, 20, 5, 29, false, "29 frames"},
      {-5, 15, 0, 30, false, "no yaw below -10"},
      {-12, 12, 0, 30, false, "a spread of 24"},
      {0, 20, 5, 40, false, "a one-sided sweep"},
      {-12, 14, 0, 30, true, "a spread of 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DepthJudge judge;
    offerFace(judge, face, engine_testing::yawSweep(c.yaw_from, c.yaw_to, c.pitch_swing, c.frames));
    const Verdict v = judge.judge();
    // For the row with enough data only the fact that a verdict was reached matters, not which
    // one. A free error above 0 shows that the fits ran.
    if (c.fits) {
      EXPECT_EQ(v.frames_count, 30);
      EXPECT_NE(v.type, Verdict::NOT_ENOUGH_DATA);
      EXPECT_GT(v.free_depth_error, 0);
    } else {
      expectNotEnough(v);
    }
  }
}

// With a free error of 1 the limits are 2.5 for the quadratic and 1.5 for the plane. The last two
// cases sit exactly on one limit each; these numbers are exact in binary, so they are true ties.
TEST(DepthJudge, KindNeedsBothModelsClearlyWorseThanFreeDepths) {
  EXPECT_EQ(DepthJudge::kind(1.0f, 1.2f, 3.0f), Verdict::FAKE);
  EXPECT_EQ(DepthJudge::kind(1.0f, 1.6f, 2.6f), Verdict::REAL);
  EXPECT_EQ(DepthJudge::kind(1.0f, 1.6f, 2.5f), Verdict::FAKE);
  EXPECT_EQ(DepthJudge::kind(1.0f, 1.5f, 3.0f), Verdict::FAKE);
}

// Thirty frames with yaw -14.5, -13.5 ... 14.5 at pitch 0.
DepthJudge evenlyTurned() {
  DepthJudge judge;
  // All frames can share the same points, since addFrame chooses by the angles alone.
  const std::vector<cv::Point2d> points = {{0, 0}, {1, 0}, {0, 1}};
  for (int i = 0; i < 30; ++i) judge.addFrame(points, static_cast<float>(i) - 14.5f, 0);
  return judge;
}

TEST(DepthJudge, AFullJudgeExchangesFramesForSpreadOnly) {
  const std::vector<cv::Point2d> points = {{0, 0}, {1, 0}, {0, 1}};
  {
    SCOPED_TRACE("beyond the largest yaw: the old maximum, never the minimum, goes");
    DepthJudge judge = evenlyTurned();
    // Frame 0 is protected because -14.5 < 20; frame 29 is not, because 14.5 < 20. Replacing frame
    // 29 scores 1 - 6.5 = -5.5, while any other candidate scores 1 - 5.5 = -4.5, so frame 29 goes.
    judge.addFrame(points, 20, 0);
    std::vector<float> expected = yaws(evenlyTurned());
    expected[29] = 20;
    EXPECT_EQ(yaws(judge), expected);
    EXPECT_EQ(judge.getMinAngles().yaw, -14.5f);
  }
  {
    SCOPED_TRACE("inside and nearer to a neighbour than any candidate: dropped");
    DepthJudge judge = evenlyTurned();
    // The neighbours are at -0.5 and 0.5. Replacing the one at 0.5 gives the best score, 1 - 0.6 =
    // 0.4, which is not negative, and 0.1 extends no range.
    judge.addFrame(points, 0.1f, 0);
    EXPECT_EQ(yaws(judge), yaws(evenlyTurned()));
  }
  {
    SCOPED_TRACE("30 equal frames, then a larger yaw: frame 1 goes, the first holds the minimum");
    DepthJudge judge;
    for (int i = 0; i < 30; ++i) judge.addFrame(points, 0, 0);
    // Frame 0 holds all four extremes and is protected by its smaller yaw. The other 29 all score
    // 0 - 5 = -5, and the strict comparison picks the earliest.
    EXPECT_NO_THROW(judge.addFrame(points, 5, 0));
    std::vector<float> expected(30, 0.f);
    expected[1] = 5;
    EXPECT_EQ(yaws(judge), expected);
    // Frame 1 now holds the maximum and gives way to a further turn.
    judge.addFrame(points, 7, 0);
    // Replacing frame 1 scores 5 - 7 = -2, and each later frame at yaw 0 scores 0 - 2 = -2 as
    // well. The tie again goes to the lower index.
    expected[1] = 7;
    EXPECT_EQ(yaws(judge), expected);
  }
}

TEST(DepthJudge, UnequalPointSetsFailOnlyWhenTheFitsRun) {
  const auto face = engine_testing::face3d21();
  DepthJudge judge;
  // The sweep must be full and wide enough, or judge() would return before the solver compares the
  // sizes. Exactly 30 poses also means that no exchange can push out the shortened view.
  const auto poses = engine_testing::yawSweep(-15, 15, 5, 30);
  for (size_t i = 0; i < poses.size(); ++i) {
    auto points = engine_testing::projectFace(face, poses[i]);
    if (i == 7) points.pop_back();
    EXPECT_NO_THROW(judge.addFrame(points, poses[i].yaw, poses[i].pitch));
  }
  try {
    judge.judge();
    ADD_FAILURE() << "no failure";
  } catch (const vud::utils::rassert::Error& e) {
    // The text quotes the condition in DepthSolver::init, so renaming its parameter changes this
    // message.
    EXPECT_EQ(std::string(e.what()),
              "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000.");
  }
}

TEST(DepthJudge, TurningFacesAreRealAndFlatOrBentPhotosFake) {
  // Forty poses for 30 slots, so the last ten have to go through the exchange rules.
  const auto poses = engine_testing::yawSweep(-15, 15, 5, 40);
  struct Model {
    const char* name;
    std::vector<cv::Point3d> face;
  } const models[] = {{"21 points", engine_testing::face3d21()},
                      {"68 points", engine_testing::face3d68()}};
  for (const Model& m : models) {
    struct Case {
      const char* name;
      std::vector<cv::Point3d> shape;
      int32_t kind;
    } const cases[] = {
        {"3-D face", m.face, Verdict::REAL},
        {"flat photo", engine_testing::flatPhoto(m.face), Verdict::FAKE},
        {"bent photo", engine_testing::bentPhoto(m.face), Verdict::FAKE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      DepthJudge judge;
      offerFace(judge, c.shape, poses);
      const Verdict v = judge.judge();
      std::cout << m.name << ", " << c.name << ": E0 " << v.free_depth_error << ", E1 "
                << v.flat_error << ", E2 " << v.polynomial_error << "\n";
      EXPECT_EQ(v.frames_count, 30);
      EXPECT_EQ(v.type, c.kind);
      if (c.kind == Verdict::REAL) {
        // These margins are stricter than those in kind(): 3 instead of 1.5 here, and 1.2 or 2
        // instead of 1.5 or 2.5 for the photos. Errors that drift towards a limit fail here before
        // the verdict flips.
        EXPECT_GT(v.flat_error, 3 * v.free_depth_error);
      } else {
        EXPECT_TRUE(v.flat_error < 1.2f * v.free_depth_error ||
                    v.polynomial_error < 2 * v.free_depth_error);
      }
    }
  }
}

}  // namespace
}  // namespace vud::face_liveness
