// The FDA tracker's frame-to-frame operations. There is no public FDA
// network: the generated one (make_fitter_models.py, fitter id 0) returns
// the frontal mean shape in its input square, high point visibilities and a
// face logit that grows with the crop's brightness, so a test sets a face's
// visibility by painting its region. Tests that follow a real face use the
// real mesh network (fitter id 1) on generated clips of astronaut.png.
#include "fdatracker/fda_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fitter_models_test.h"
#include "moving_face_clip.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace fda_tracker_test {

using vud::fdatracker::FDATracker;
using vud::fitter::CNNFitter;
using vud::fitter::FitterParams;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::MeanPoints;
using FaceState = FDATracker::FaceState;
using Frame = FDATracker::Frame;
using Object = vud::detector::FaceDetector::Object;

// The code and the whole message are compared as one pair, so a call that fails with the right
// code but a changed text is reported too.
void expectRassert(const std::function<void()>& call, uint32_t code, const std::string& text) {
  EXPECT_EQ(vud::testing::rassertOf(call), std::make_pair(code, text));
}

// Builds an FDA shape by hand, so rectangle fitting and filter can be tested without running a
// network. The points may be unrelated to the rectangle: the rectangle is only where the
// similarity search starts.
std::shared_ptr<CNNFitter::Shape> fdaShape(const cv::RotatedRect& rr,
                                           std::vector<cv::Point2f> points, float visibility,
                                           float yaw = 0) {
  IShape::Pose pose;
  pose.yaw = yaw;
  return std::make_shared<CNNFitter::Shape>(rr, points, pose, std::vector<float>(21, 1.0f),
                                            visibility, cv::Vec3f(0, -1, 0), cv::Vec3f(0, 0, -1),
                                            IFitter::FITTER_FDA);
}

// The blended mean points carried by a similarity (angle in degrees, side,
// centre) into the image.
std::vector<cv::Point2f> carriedMeans(const FitterParams& params, float degrees, float side,
                                      cv::Point2f centre, float yaw) {
  // Each row of the table holds one landmark three times: p[0] is the frontal position, p[1] the
  // one for positive yaw and p[2] the one for negative yaw.
  const auto means = params.additional_params.at("mean_points").get<MeanPoints>();
  const float theta = degrees * static_cast<float>(CV_PI) / 180;
  float m[2][3];
  vud::fitter::cnnfitterutil::make_input2image_transform(
      std::cos(theta), std::sin(theta), side, centre.x, centre.y, 70.0f, 47.5f, 47.5f, m, 1.0f);
  // The blend weight is the sine of the yaw, with weights that sum to 1. Yaw 0.3 gives t = 0.2955,
  // so a point is 0.7045·p[0] + 0.2955·p[1]; yaw −0.3 gives the same weights with p[2] in place of
  // p[1]. At yaw 0 both branches reduce to p[0].
  const float t = std::sin(yaw);
  std::vector<cv::Point2f> points;
  for (const auto& p : means) {
    const cv::Point2f target = t < 0 ? (1 + t) * p[0] - t * p[2] : (1 - t) * p[0] + t * p[1];
    points.emplace_back(m[0][0] * target.x + m[0][1] * target.y + m[0][2],
                        m[1][0] * target.x + m[1][1] * target.y + m[1][2]);
  }
  return points;
}

// --- Rectangles from shapes ----------------------------------------------------------

TEST(FdaRectangles, RecoversTheSimilarityOfTheTurnedMeans) {
  const FitterParams params = CNNFitter::get_fitter_params(IFitter::FITTER_FDA);
  struct Case {
    float yaw;
    cv::RotatedRect start;
    const char* why;
  };
  // The points of all three cases are carried by the same similarity (10 degrees, side 120, centre
  // 300, 200), while the start rectangle and the yaw differ. One set of expected values therefore
  // serves every row.
  const Case kCases[] = {
      {0, {{305, 195}, {110, 110}, 5}, "frontal: mean 0"},
      {0.3f, {{296, 204}, {130, 130}, 14}, "turned one way: means 0 and 1"},
      {-0.3f, {{300, 200}, {100, 100}, 0}, "turned the other way: means 0 and 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto shape =
        fdaShape(c.start, carriedMeans(params, 10, 120, {300, 200}, c.yaw), 1, c.yaw);
    // Starts at a count no run can report, so the lower bound below also fails if the output is
    // left unwritten.
    int steps = -1;
    const cv::RotatedRect r = FDATracker::rrectFromShape(*shape, params, &steps);
    EXPECT_NEAR(r.center.x, 300, 0.01);
    EXPECT_NEAR(r.center.y, 200, 0.01);
    EXPECT_NEAR(r.size.height, 120, 0.01);
    // The side of the similarity becomes the height and the width is 0.8 of it: 0.8 · 120 = 96.
    EXPECT_NEAR(r.size.width, 96, 0.01);
    EXPECT_NEAR(r.angle, 10, 0.01);
    // The lower bound shows that the search really moved away from the start, the upper one that
    // it stayed within its limit of ten steps.
    EXPECT_GE(steps, 3);
    EXPECT_LE(steps, 10);
  }

  // A start far off still stops after ten steps.
  const auto far =
      fdaShape({{380, 120}, {40, 40}, 60}, carriedMeans(params, 10, 120, {300, 200}, 0), 1);
  int steps = -1;
  // From this start only the end of the search is checked. The rectangle is ignored, since a good
  // result is not promised here.
  FDATracker::rrectFromShape(*far, params, &steps);
  EXPECT_LE(steps, 10);
}

TEST(FdaRectangles, KeepsTheShapesRectangleWithoutAClearGain) {
  const FitterParams params = CNNFitter::get_fitter_params(IFitter::FITTER_FDA);
  std::vector<cv::Point2f> points = carriedMeans(params, -4, 90, {150, 160}, 0);
  // A fixed seed gives the same noise on every run, so whether a gain is left does not change
  // between runs.
  cv::RNG rng(3);
  for (auto& p : points) p += cv::Point2f(rng.uniform(-4.f, 4.f), rng.uniform(-4.f, 4.f));
  // Start at the best similarity of the noisy points: nothing is left to gain.
  const cv::RotatedRect best =
      FDATracker::rrectFromShape(*fdaShape({{150, 160}, {90, 90}, -4}, points, 1), params);
  // The result has width 0.8 × height, while the start rectangles in these tests are squares with
  // the similarity's side. The square is therefore rebuilt from the height alone; taking over the
  // width would start from another shape of rectangle.
  const cv::RotatedRect start(best.center, {best.size.height, best.size.height}, best.angle);
  const cv::RotatedRect kept = FDATracker::rrectFromShape(*fdaShape(start, points, 1), params);
  EXPECT_EQ(kept.center, start.center);
  // Exact equality tells the two outcomes apart: the shape's own rectangle comes back as the
  // square, whereas a fitted one would be narrower than high.
  EXPECT_EQ(kept.size, start.size);
  EXPECT_EQ(kept.angle, start.angle);
}

// The blend needs exactly three means per landmark, so a record that declares another count must
// be refused before the table is used.
TEST(FdaRectangles, RefusesAnotherMeansCount) {
  FitterParams params = CNNFitter::get_fitter_params(IFitter::FITTER_FDA);
  params.additional_params["means_count"] = 2;
  const auto shape =
      fdaShape({{300, 200}, {120, 120}, 0}, carriedMeans(params, 0, 120, {300, 200}, 0), 1);
  expectRassert([&] { FDATracker::rrectFromShape(*shape, params); }, 0x5202f62f,
                "Assertion 'fda_params.additional_params.at(\"means_count\").get<int>() == 3' "
                "failed, error code: 0x5202f62f.");
}

TEST(FdaRectangles, HeadRectangleOfAWorkedExample) {
  IShape::Pose pose;
  // The yaw is in radians, while the rectangle's angle of 30 is in degrees; the sums below use
  // both.
  pose.yaw = 0.2f;
  const cv::RotatedRect head = FDATracker::makeHeadRrect({{100, 100}, {80, 100}, 30}, pose);
  // centre x: 100 + 0.15·100·sin 30° − 0.5·80·sin 0.2·cos 30° = 100 + 7.5 − 6.88213
  // centre y: 100 − 0.15·100·cos 30° − 0.5·80·sin 0.2·sin 30° = 100 − 12.99038 − 3.97339
  EXPECT_NEAR(head.center.x, 100.61787, 1e-3);
  EXPECT_NEAR(head.center.y, 83.03623, 1e-3);
  // The head is 1.3 times the face in both directions, 1.3 · 80 = 104 and 1.3 · 100 = 130, and
  // keeps its angle.
  EXPECT_FLOAT_EQ(head.size.width, 104);
  EXPECT_FLOAT_EQ(head.size.height, 130);
  EXPECT_FLOAT_EQ(head.angle, 30);
}

// --- Tracking operations on the generated FDA network ---------------------------------

class FdaTracking : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base class only returns from that function. Without this wrapper
    // the set-up would go on and build a tracker although its models are not there.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    tracker_ = std::make_unique<FDATracker>(0, fda(), false, false);
  }

  // A uniform frame: the generated network's face visibility follows the
  // grey level (255 good, 128 weak, 20 bad).
  static Frame frame(int level, int id, int cols = 320, int rows = 240) {
    // The timestamp stays 0 because the weak and bad counts go by the frame id, which each test
    // chooses.
    return {imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(level)), false,
                                        true),
            0, id};
  }
  // The default box is centred at (160, 120), the middle of the default frame, which leaves room
  // for the shifts used below. Each call uses up one identifier of next_id_.
  FaceState detect(const Frame& f, const cv::Rect& box = cv::Rect(110, 70, 100, 100)) {
    Object detection(box);
    // Differs from the default score of 1 in FaceState, so a score lost on the way into the state
    // or from frame to frame would show.
    detection.score = 0.75f;
    return tracker_->makeStateFromDetection(next_id_, params_, detection, f);
  }

  std::unique_ptr<FDATracker> tracker_;
  FDATracker::Params params_;
  // Starts away from the default id of 0 in FaceState, so a state whose identifier was never set
  // cannot pass.
  int32_t next_id_ = 5;
};

TEST_F(FdaTracking, StateFromADetection) {
  const FaceState s = detect(frame(255, 1));
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(next_id_, 6);
  EXPECT_EQ(s.frame_id, 1);
  ASSERT_FALSE(s.tracker_fail);
  ASSERT_NE(s.shape, nullptr);
  // The mean shape in the fitted square: the similarity is the square itself.
  EXPECT_NEAR(s.rrect.center.x, 160, 0.01);
  EXPECT_NEAR(s.rrect.center.y, 120, 0.01);
  EXPECT_NEAR(s.rrect.size.height, 100, 0.01);
  EXPECT_NEAR(s.rrect.size.width, 80, 0.01);
  EXPECT_TRUE(s.good);
  // was_good speaks of earlier states only, so the first state of a track has it false even when
  // its own fit is good.
  EXPECT_FALSE(s.was_good);
  EXPECT_EQ(s.weak_count, 0);
  EXPECT_EQ(s.bad_count, 0);
  EXPECT_FLOAT_EQ(s.detection_score, 0.75f);
  EXPECT_NEAR(s.head_rrect.size.height, 130, 0.01);

  const FaceState dark = detect(frame(20, 1));
  EXPECT_EQ(dark.id, 6);
  EXPECT_FALSE(dark.good);
  // The detection's own frame already counts: a track that starts on a bad fit begins with both
  // counts at 1, not 0.
  EXPECT_EQ(dark.weak_count, 1);
  EXPECT_EQ(dark.bad_count, 1);

  // Centred outside the frame: failed, without a fit, but the id is used.
  const FaceState outside = detect(frame(255, 1), cv::Rect(300, 100, 60, 60));
  // The box is centred at (330, 130), to the right of the 320 pixel wide frame. The identifier is
  // spent all the same, so the counter ends at 8.
  EXPECT_EQ(outside.id, 7);
  EXPECT_EQ(next_id_, 8);
  EXPECT_TRUE(outside.tracker_fail);
  // A failed state has no shape, so tracker_fail has to be looked at before the shape is used.
  EXPECT_EQ(outside.shape, nullptr);
}

TEST_F(FdaTracking, CountsWeakAndBadFits) {
  // Uniform frames have no corners for optical flow to follow. With phase 1 off the shift is zero
  // and each fit starts where the last one ended, so only the brightness changes the outcome.
  params_.disable_tracking_phase1 = true;
  struct Step {
    int level;
    bool good, was_good;
    int weak, bad;
    const char* why;
  };
  // Below 0.4 is also below 0.98, so a dark frame raises both counts and a grey one only the weak
  // count. After the grey step's 1 and 0, two dark frames give 2 and 1, then 3 and 2.
  const Step kSteps[] = {
      {255, true, false, 0, 0, "bright: good, never good before"},
      {128, false, true, 1, 0, "grey: weak, still followed; was good"},
      {20, false, true, 2, 1, "dark: bad"},
      {20, false, true, 3, 2, "dark again"},
      {255, true, true, 0, 0, "bright again: both counts restart"},
  };
  // Starting on a grey frame leaves the track without a good state, so the first bright step can
  // show good together with a false was_good.
  Frame previous = frame(128, 0);
  FaceState state = detect(previous);
  EXPECT_EQ(state.weak_count, 1);
  EXPECT_EQ(state.bad_count, 0);
  for (int i = 0; i < 5; ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(step.why);
    const Frame next = frame(step.level, i + 1);
    state = tracker_->track(params_, previous, next, state);
    ASSERT_FALSE(state.tracker_fail);
    EXPECT_EQ(state.id, 5);
    EXPECT_EQ(state.frame_id, i + 1);
    EXPECT_EQ(state.good, step.good);
    EXPECT_EQ(state.was_good, step.was_good);
    EXPECT_EQ(state.weak_count, step.weak);
    EXPECT_EQ(state.bad_count, step.bad);
    EXPECT_FLOAT_EQ(state.detection_score, 0.75f);
    // The next call must start from the frame the state was made on; track refuses a state whose
    // frame id differs from its first frame.
    previous = next;
  }
}

// A frame that stands for frames the caller left out counts them too: a
// face that stays bad is given up after as many frames of the stream
// whatever share of them was tracked.
TEST_F(FdaTracking, CountsTheFramesLeftOut) {
  params_.disable_tracking_phase1 = true;
  // Low enough for the last step to pass it with a single tracked frame.
  params_.max_bad_count_wait = 3;
  struct Step {
    int level;
    int frame_id;
    int weak, bad;
    bool kept;
    const char* why;
  };
  // A step adds the difference of the two frame ids, but at least 1. From frame 0 to 3 the weak
  // count rises by 3; from 3 to 4 and from 4 to 4 by 1 each, giving 4 and 5. The good fit on frame
  // 10 clears both, and the dark frame 14 adds 4 to each, which is above the wait of 3.
  const Step kSteps[] = {
      {128, 3, 3, 0, true, "weak, two frames left out: three weak frames"},
      {20, 4, 4, 1, true, "dark on the next frame: one bad frame"},
      {20, 4, 5, 2, true, "the same frame again counts as one"},
      {255, 10, 0, 0, true, "good after frames left out: both counts restart"},
      {20, 14, 4, 4, false, "dark four frames later: more than three bad frames, given up"},
  };
  Frame previous = frame(255, 0);
  FaceState state = detect(previous);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.why);
    const Frame next = frame(step.level, step.frame_id);
    state = tracker_->track(params_, previous, next, state);
    ASSERT_FALSE(state.tracker_fail);
    EXPECT_EQ(state.weak_count, step.weak);
    EXPECT_EQ(state.bad_count, step.bad);
    // filter gets a copy of the state and a counter of its own, so asking whether the face would
    // survive does not disturb the track being followed.
    int32_t next_id = 100;
    EXPECT_EQ(FDATracker::filter(next_id, params_, {state}).size(), step.kept ? 1u : 0u);
    previous = next;
  }
}

TEST_F(FdaTracking, BadFitKeepsTheOldPlaceMovedByTheShift) {
  const Frame first = frame(255, 0);
  const FaceState s = detect(first);
  const cv::Point2f shift(3, -2);
  // Phase 2 is called directly so that the shift is known exactly rather than estimated.
  const FaceState bad = tracker_->track_phase2(params_, first, frame(20, 1), s, shift);
  ASSERT_FALSE(bad.tracker_fail);
  ASSERT_NE(bad.shape, nullptr) << "the new shape stays";
  EXPECT_LT(bad.shape->face_visibility_score, params_.continue_tracking_threshold);
  // On a bad fit the old rectangles are only translated, here from (160, 120) to (163, 118), and
  // keep their size. The state then holds a new shape whose points need not agree with its
  // rectangles.
  EXPECT_EQ(bad.rrect.center, s.rrect.center + shift);
  EXPECT_EQ(bad.rrect.size, s.rrect.size);
  EXPECT_EQ(bad.head_rrect.center, s.head_rrect.center + shift);
  EXPECT_EQ(bad.head_rrect.size, s.head_rrect.size);
  EXPECT_EQ(bad.bad_count, 1);

  // A good fit follows the shift.
  const FaceState moved = tracker_->track_phase2(params_, first, frame(255, 1), s, shift);
  EXPECT_NEAR(moved.rrect.center.x, 163, 0.01);
  EXPECT_NEAR(moved.rrect.center.y, 118, 0.01);

  // Predicted outside the frame: failed without a fit.
  const FaceState gone = tracker_->track_phase2(params_, first, frame(255, 1), s, {-200, 0});
  // A shift of −200 puts the centre at x = −40, left of the frame.
  EXPECT_TRUE(gone.tracker_fail);
  EXPECT_EQ(gone.shape, nullptr);
  EXPECT_EQ(gone.id, s.id);
  // A failed state still carries the new frame's id. filter needs this, since it refuses a list
  // whose states come from different frames.
  EXPECT_EQ(gone.frame_id, 1);
}

TEST_F(FdaTracking, RefusesInconsistentCalls) {
  const Frame first = frame(255, 0);
  const Frame second = frame(255, 1);
  const FaceState s = detect(first);
  FaceState failed = s;
  failed.tracker_fail = true;
  // The id matches the state's, so the check of the frame ids passes and the missing image is what
  // gets reported. The other broken frames are built the same way, each with one thing wrong.
  const Frame no_image{nullptr, 0, 0};
  const Frame no_second{nullptr, 0, 1};
  const Frame grey{
      imaget::ImageT::makeFromMat(cv::Mat(240, 320, CV_8UC1, cv::Scalar(255)), false, true), 0, 0};
  const Frame grey_second{grey.image, 0, 1};
  // A colour image passes the check for colour, which leaves the differing pixel format as the
  // only reason to refuse it.
  cv::Mat rgb(240, 320, CV_8UC3, cv::Scalar::all(255));
  const Frame rgb_second{imaget::ImageT::makeFromIRawImage_no_crop(
                             rgb.data, 320, 240, irawimage::FORMAT_RGB, false, "test"),
                         0, 1};
  const Frame other_frame = frame(255, 3);
  const auto p1 = [&](const Frame& a, const Frame& b, const FaceState& st) {
    // The frames and the state are captured by copy because the returned call runs after p1 has
    // returned.
    return [&, a, b, st] { tracker_->track_phase1(params_, a, b, st); };
  };
  const auto assertion = [](const char* expr, uint32_t code) {
    char hex[16];
    // Eight digits with leading zeros, as in 0x09b57484; the text needs 11 characters with its
    // terminator.
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return std::string("Assertion '") + expr + "' failed, error code: " + hex + ".";
  };
  struct Case {
    std::function<void()> call;
    const char* expr;
    uint32_t code;
  };
  // The expected texts quote the asserted expressions, so renaming a variable in one of those
  // assertions means changing its row here too.
  const std::vector<Case> kCases = {
      {[&] { tracker_->track(params_, other_frame, second, s); },
       "state_on_first.frame_id == first_frame.frame_id", 0xbe6c197e},
      {[&] { tracker_->track(params_, first, second, failed); }, "!state_on_first.tracker_fail",
       0x56054cbc},
      {p1(other_frame, second, s), "state_on_first.frame_id == first_frame.frame_id", 0xb3cb68fb},
      {p1(no_image, second, s), "first_frame.image", 0x97ac9114},
      {p1(first, no_second, s), "second_frame.image", 0xea0a4e18},
      {p1(grey, second, s), "first_frame.image->colored", 0xa800a21e},
      {p1(first, grey_second, s), "second_frame.image->colored", 0x86b3cb9f},
      {p1(first, rgb_second, s),
       "first_frame.image->original_format == second_frame.image->original_format", 0xbb422e0d},
      {p1(first, second, failed), "!state_on_first.tracker_fail", 0x09b57484},
      {[&] {
         // Two things are wrong in this call, the first frame's id and the missing second image.
         // The expected code pins down that the image is checked first.
         tracker_->track_phase2(params_, other_frame, no_second, s, {0, 0});
       },
       "second_frame.image", 0xf1d0cfc4},
      {[&] {
         tracker_->track_phase2(params_, other_frame, second, s, {0, 0});
       },
       "state_on_first.frame_id == first_frame.frame_id", 0x5b645307},
      {[&] {
         tracker_->track_phase2(params_, first, second, failed, {0, 0});
       },
       "!state_on_first.tracker_fail", 0x80994ac1},
      {[&] { tracker_->makeStateFromDetection(next_id_, params_, Object(), no_image); },
       "frame.image", 0xbdcc5e68},
      {[&] {
         FaceState later = s;
         // s was made on frame 0. One call of filter takes the faces of a single frame, as
         // comparing places from different frames would not tell duplicates apart.
         later.frame_id = 9;
         FDATracker::filter(next_id_, params_, {s, later});
       },
       "faces[i].frame_id == frame_id", 0xe078ff45},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    expectRassert(c.call, c.code, assertion(c.expr, c.code));
  }
  // An empty list has no frame id to compare with and is a valid input: a frame without faces.
  EXPECT_TRUE(FDATracker::filter(next_id_, params_, {}).empty());
}

// --- filter ----------------------------------------------------------------------------

FaceState face(int id, cv::Point2f centre, float height, float visibility, bool was_good = false,
               float angle = 0) {
  FaceState f;
  f.id = id;
  // The same frame for every face built here, as filter demands of the states it gets together.
  f.frame_id = 4;
  f.rrect = cv::RotatedRect(centre, {0.8f * height, height}, angle);
  f.shape = fdaShape(f.rrect, std::vector<cv::Point2f>(21), visibility);
  f.was_good = was_good;
  return f;
}

// Keeps the order of the faces, so comparing these lists also checks that filter does not reorder.
std::vector<int> ids(const std::vector<FaceState>& faces) {
  std::vector<int> out;
  for (const auto& f : faces) out.push_back(f.id);
  return out;
}

TEST(FdaFilter, DropsFailedExpiredInvisibleAndSmallFaces) {
  FDATracker::Params params;
  // The default threshold of 0 would let face 7 with its visibility of 0.1 through.
  params.bad_visibility_threshold = 0.2f;
  // The faces are at least 100 pixels apart, while duplicates of height 40 must be closer than 0.4
  // · 40 = 16. None can be dropped as a duplicate, so each loss has the one cause set on that
  // face.
  std::vector<FaceState> faces;
  const auto add = [&](FaceState f) { faces.push_back(f); };
  FaceState f = face(1, {50, 50}, 40, 0.9f);
  add(f);  // kept
  f = face(2, {150, 50}, 40, 0.9f);
  f.tracker_fail = true;
  add(f);
  f = face(3, {250, 50}, 40, 0.9f);
  f.bad_count = 6;
  add(f);
  f = face(4, {350, 50}, 40, 0.9f);
  f.bad_count = 5;
  add(f);  // kept: not above the wait
  f = face(5, {450, 50}, 40, 0.9f);
  f.weak_count = 31;
  add(f);
  f = face(6, {550, 50}, 40, 0.9f);
  f.weak_count = 30;
  add(f);                                // kept
  add(face(7, {50, 250}, 40, 0.1f));     // below the visibility threshold
  add(face(8, {150, 250}, 9.5f, 0.9f));  // lower than 10 pixels
  add(face(9, {250, 250}, 10, 0.9f));    // kept
  int32_t next_id = 100;
  EXPECT_EQ(ids(FDATracker::filter(next_id, params, faces)), (std::vector<int>{1, 4, 6, 9}));
  // Dropping faces takes no identifiers; the counter moves only when a survivor starts a new
  // track.
  EXPECT_EQ(next_id, 100);
}

TEST(FdaFilter, AFaceThatChangedUnseenGetsAnIdentifierOfItsOwn) {
  FDATracker::Params params;
  params.max_bad_count_wait = 3;
  FaceState changed = face(1, {50, 50}, 40, 0.9f, true);
  changed.look_changed = true;
  // Changed and expired at once: the expiry wins, and no identifier is spent on it. That is why
  // the faces around it get the consecutive 100 and 101.
  FaceState gone = face(2, {150, 50}, 40, 0.9f, true);
  gone.look_changed = true;
  gone.bad_count = 4;
  const FaceState same = face(3, {250, 50}, 40, 0.9f, true);
  FaceState second = face(4, {350, 50}, 40, 0.9f, true);
  second.look_changed = true;
  int32_t next_id = 100;
  const std::vector<FaceState> kept =
      FDATracker::filter(next_id, params, {changed, gone, same, second});
  EXPECT_EQ(ids(kept), (std::vector<int>{100, 3, 101})) << "in order; a face given up takes none";
  EXPECT_EQ(next_id, 102);
  for (const FaceState& f : kept) {
    SCOPED_TRACE(f.id);
    // The flag is used up with the new identifier. Left set, it would cost the face another one if
    // the same state were filtered again.
    EXPECT_FALSE(f.look_changed);
    EXPECT_EQ(f.was_good, f.id == 3) << "a new track has not been good yet";
  }
}

// A track that was good before beats one that never was, whatever the visibilities; only between
// equals does visibility decide, and on a tie the later face stays.
TEST(FdaFilter, SettlesDuplicates) {
  const FDATracker::Params params;
  struct Case {
    FaceState a, b;
    std::vector<int> kept;
    int new_id;  // the survivor's id, when it gets a new one
    const char* why;
  };
  // Faces of height 50 that lie 10 pixels apart are duplicates, as the limit is 0.4 · 50 = 20. The
  // last three rows each miss one condition by little: 21 pixels apart; heights 34 apart against
  // 0.4 · 84 = 33.6; and cos 40° = 0.766 below the required 0.8.
  const Case kCases[] = {
      {face(1, {100, 100}, 50, 0.9f),
       face(2, {110, 100}, 50, 0.8f),
       {1},
       -1,
       "neither good: the lower visibility goes"},
      {face(1, {100, 100}, 50, 0.8f),
       face(2, {110, 100}, 50, 0.9f),
       {2},
       -1,
       "neither good: the earlier goes when lower"},
      {face(1, {100, 100}, 50, 0.8f),
       face(2, {110, 100}, 50, 0.8f),
       {2},
       -1,
       "neither good: the earlier goes on a tie"},
      {face(1, {100, 100}, 50, 0.5f, true),
       face(2, {110, 100}, 50, 0.9f),
       {1},
       -1,
       "only the first was good: the other goes"},
      {face(1, {100, 100}, 50, 0.9f),
       face(2, {110, 100}, 50, 0.5f, true),
       {2},
       -1,
       "only the second was good: the first goes"},
      {face(1, {100, 100}, 50, 0.9f, true),
       face(2, {110, 100}, 50, 0.8f, true),
       {100},
       100,
       "both good: the survivor starts afresh"},
      {face(1, {100, 100}, 50, 0.8f, true),
       face(2, {110, 100}, 50, 0.8f, true),
       {100},
       100,
       "both good, a tie: the earlier goes"},
      {face(1, {100, 100}, 50, 0.9f),
       face(2, {121, 100}, 50, 0.8f),
       {1, 2},
       -1,
       "centres 0.42 heights apart"},
      {face(1, {100, 100}, 50, 0.9f),
       face(2, {110, 100}, 84, 0.8f),
       {1, 2},
       -1,
       "heights differ by 0.4 of the larger"},
      {face(1, {100, 100}, 50, 0.9f),
       face(2, {110, 100}, 50, 0.8f, false, 40),
       {1, 2},
       -1,
       "directions 40 degrees apart"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    int32_t next_id = 100;
    const std::vector<FaceState> kept = FDATracker::filter(next_id, params, {c.a, c.b});
    EXPECT_EQ(ids(kept), c.kept);
    // When both tracks were established, neither identifier can be trusted to name the survivor,
    // so it gets a fresh one and loses was_good with it.
    if (c.new_id >= 0) {
      EXPECT_EQ(next_id, 101);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_FALSE(kept[0].was_good);
    } else {
      EXPECT_EQ(next_id, 100);
    }
  }
}

// --- Colour-pattern phase 1 ---------------------------------------------------------------

class FdaColorPhase : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    tracker_ = std::make_unique<FDATracker>(0, fda(), true, false);
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    // imread reports an unreadable file by returning an empty matrix, not by throwing.
    ASSERT_FALSE(astronaut_.empty());
  }
  static Frame frameOf(const cv::Mat& image, int id) {
    // The clone gives each frame pixels of its own; a test may pass a region that is only a view
    // into the whole picture.
    return {imaget::ImageT::makeFromMat(image.clone(), false, true), 0, id};
  }
  // Phase 1 with the colour pattern needs only the head rectangle. The defaults satisfy its
  // checks: frame_id 0 matches the first frame and tracker_fail is false.
  static FaceState headAt(cv::Point2f centre, float height) {
    FaceState s;
    s.head_rrect = cv::RotatedRect(centre, {0.8f * height, height}, 0);
    return s;
  }
  static cv::Mat moved(const cv::Mat& image, float dx, float dy) {
    cv::Mat out;
    // Nearest-neighbour sampling keeps the colours unchanged for whole-pixel shifts, and the
    // uncovered strip repeats the edge instead of adding black that the picture does not contain.
    cv::warpAffine(image, out, cv::Matx23f(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_NEAREST,
                   cv::BORDER_REPLICATE);
    return out;
  }

  std::unique_ptr<FDATracker> tracker_;
  FDATracker::Params params_;
  cv::Mat astronaut_;
};

TEST_F(FdaColorPhase, FindsTheHeadsShift) {
  // Cells of 3 pixels: the shift is 2 cells right and 1 up.
  const cv::Point2f shift =
      tracker_->track_phase1(params_, frameOf(astronaut_, 0), frameOf(moved(astronaut_, 6, -3), 1),
                             headAt({224, 118}, 78));
  // The tolerance of 1 is less than a cell of 3 pixels, so an answer one cell off fails.
  EXPECT_NEAR(shift.x, 6, 1);
  EXPECT_NEAR(shift.y, -3, 1);
}

TEST_F(FdaColorPhase, NoShiftWithoutRoomToSearchOrEnoughPattern) {
  struct Case {
    cv::Rect region;  // of astronaut.png, the frame
    cv::Point2f centre;
    float height;
    const char* why;
  };
  // In the first row 120 pixels of frame make only 24 cells of 5. In the second the head is 83.2
  // wide around x = −30 and so reaches only to x = 11.6, leaving about a seventh of its width
  // inside the frame.
  const Case kCases[] = {
      {{100, 40, 120, 120}, {60, 60}, 130, "cells of 5 pixels: a window of 24 cells"},
      {{0, 0, 512, 512}, {-30, 240}, 104, "the head mostly left of the frame: a small mask"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat first = astronaut_(c.region);
    const cv::Point2f shift = tracker_->track_phase1(
        params_, frameOf(first, 0), frameOf(moved(first, 6, -3), 1), headAt(c.centre, c.height));
    // The picture did move by (6, −3), so an exact zero shows that the search declined to answer
    // rather than that it found no motion.
    EXPECT_EQ(shift, cv::Point2f(0, 0));
  }
}

// --- The frame-to-frame road on a real face ----------------------------------------------

class FdaRoad : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    // The skip also keeps the test body from running, so the code below it may rely on the mesh
    // model.
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    const cv::Mat astronaut = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut.empty());
    clip_ = engine_testing::movingFaceClip(astronaut);
  }

  // The middle of the mesh's two eye centres.
  static cv::Point2d eyeMiddle(const CNNFitter::Shape& shape) {
    // These indices exist only in the mesh network's shapes; a shape of the FDA network has far
    // fewer points.
    const cv::Point3f& l = shape.points[468];
    const cv::Point3f& r = shape.points[469];
    return {0.5 * (l.x + r.x), 0.5 * (l.y + r.y)};
  }

  std::vector<engine_testing::ClipFrame> clip_;
};

TEST_F(FdaRoad, FollowsAMovingGrowingTurningFace) {
  struct Mode {
    bool color_pattern;
    bool phase1;
    const char* why;
  };
  // With phase 1 disabled the shift is zero, so the fit alone has to bridge the motion between two
  // frames. The same bounds apply to all three modes.
  const Mode kModes[] = {{false, true, "optical flow"},
                         {true, true, "colour pattern"},
                         {false, false, "phase 1 disabled"}};
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.why);
    const FDATracker tracker(1, mesh(), mode.color_pattern, false);
    FDATracker::Params params;
    params.disable_tracking_phase1 = !mode.phase1;
    int32_t next_id = 0;
    std::vector<Frame> frames;
    // The frame id is the index in the clip, so consecutive calls leave no frames out.
    for (size_t t = 0; t < clip_.size(); ++t)
      frames.push_back(
          {imaget::ImageT::makeFromMat(clip_[t].image, false, true), 0, static_cast<int32_t>(t)});
    const FaceState first = tracker.makeStateFromDetection(
        next_id, params, Object(engine_testing::kClipFirstBox), frames[0]);
    // Has to come before the shape is used, as a failed state has none.
    ASSERT_FALSE(first.tracker_fail);
    ASSERT_TRUE(first.good) << first.shape->face_visibility_score;
    // The network's own first fit is the reference, so a constant offset between its eye centres
    // and the real ones does not count as an error.
    const cv::Point2d first_eyes = eyeMiddle(*first.shape);
    FaceState state = first;
    for (size_t t = 1; t < frames.size(); ++t) {
      SCOPED_TRACE(t);
      // Each result is the start of the next step, so errors could add up along the clip.
      state = tracker.track(params, frames[t - 1], frames[t], state);
      ASSERT_FALSE(state.tracker_fail);
      EXPECT_TRUE(state.good) << state.shape->face_visibility_score;
      EXPECT_EQ(state.id, first.id);
      // The fitted face follows the truth closely.
      const cv::Point2d eyes = eyeMiddle(*state.shape);
      // The truth is carried straight from the first frame to frame t, not from step to step, so
      // slow drift shows up as distance.
      EXPECT_LT(cv::norm(eyes - engine_testing::applyClip(clip_[t].from_first, first_eyes)), 4);
      // The rectangle moves only when the similarity fit gains 10 %: with the
      // mesh's mean table (442 of 470 rows on one vertical line) it lags
      // behind in steps.
      const cv::Point2d centre =
          engine_testing::applyClip(clip_[t].from_first, cv::Point2d(first.rrect.center));
      EXPECT_LT(cv::norm(cv::Point2d(state.rrect.center) - centre), 10);
      // Dividing by the clip's own growth leaves a ratio of 1 for a rectangle that grows with the
      // face; it may be off by a fifth either way.
      EXPECT_NEAR(state.rrect.size.height / (first.rrect.size.height * clip_[t].scale), 1, 0.2);
    }
  }
}

}  // namespace fda_tracker_test
