// The per-track check stages on states made by hand from the real
// astronaut face, and the light-and-blur measure against worked crops and
// against OpenCV's own calls.
#include "video_worker/check_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "astronaut_sample.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "preprocessing/similarity.h"
#include "quality/face_quality_model.h"
#include "quality_test_data.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {
namespace {

using vud::fitter::VudKeyPoints;
using Verdict = deze::SampleCheckStatus::Verdict;
constexpr Verdict kPassed = deze::SampleCheckStatus::PASSED;
constexpr Verdict kFailed = deze::SampleCheckStatus::FAILED;
constexpr Verdict kNone = deze::SampleCheckStatus::NOT_COMPUTED;

template <typename F>
uint32_t codeOf(F&& f) {
  try {
    f();
  } catch (const vud::utils::rassert::Error& e) {
    return e.code;
  }
  return 0;
}

// ---- checkLightAndBlur

struct Measures {
  bool good = false;
  int32_t brightness = -1;
  int32_t range = -1;
  float blur = -1;
};

// The eyes on (8, 12) and (32, 12) of a 40 × 44 picture: the crop is the
// picture itself.
Measures measure(const cv::Mat& grey, int dark = 0, int range = 0,
                 float blur = std::numeric_limits<float>::infinity()) {
  Measures m;
  m.good = checkLightAndBlur(imaget::ImageT::makeFromMat(grey, false, true),
                             vud::fitter::constructEyesKeyPoints({8, 12}, {32, 12}), dark, range,
                             blur, true, &m.brightness, &m.range, &m.blur);
  return m;
}

cv::Mat halves(int top, int bottom) {
  cv::Mat grey(44, 40, CV_8UC1, cv::Scalar(top));
  grey.rowRange(22, 44).setTo(bottom);
  return grey;
}

TEST(VardoCheckLightAndBlur, WorkedCrops) {
  const Measures flat = measure(cv::Mat(44, 40, CV_8UC1, cv::Scalar(100)));
  EXPECT_EQ(flat.brightness, 100);
  EXPECT_EQ(flat.range, 0);
  // No detail at all: the measure is not a number, and not sharp under any
  // threshold.
  EXPECT_TRUE(std::isnan(flat.blur));
  EXPECT_FALSE(flat.good);

  const Measures half = measure(halves(50, 200));
  EXPECT_EQ(half.brightness, 125);
  EXPECT_EQ(half.range, 150);
  ASSERT_TRUE(std::isfinite(half.blur));

  // 175 pixels of 200 (one fewer than a tenth of 1760) on black: the upper
  // level stays 255.
  cv::Mat sparse(44, 40, CV_8UC1, cv::Scalar(0));
  sparse.reshape(1, 1).colRange(0, 175).setTo(200);
  const Measures dark = measure(sparse);
  EXPECT_EQ(dark.brightness, 175 * 200 / 1760);
  EXPECT_EQ(dark.range, 255);
  sparse.reshape(1, 1).colRange(0, 176).setTo(200);
  EXPECT_EQ(measure(sparse).range, 200);
}

TEST(VardoCheckLightAndBlur, ThresholdsAreInclusiveForLightAndStrictForBlur) {
  const cv::Mat grey = halves(50, 200);
  const float blur = measure(grey).blur;
  const float above = std::nextafter(blur, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(measure(grey, 125, 150, above).good);
  EXPECT_FALSE(measure(grey, 126, 150, above).good);
  EXPECT_FALSE(measure(grey, 125, 151, above).good);
  EXPECT_FALSE(measure(grey, 125, 150, blur).good);

  // Without compute-all the outputs may be null and stay untouched.
  const auto image = imaget::ImageT::makeFromMat(grey, false, true);
  const auto eyes = vud::fitter::constructEyesKeyPoints({8, 12}, {32, 12});
  EXPECT_TRUE(checkLightAndBlur(image, eyes, 125, 150, above, false, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checkLightAndBlur(image, eyes, 126, 150, above, false, nullptr, nullptr, nullptr));
}

TEST(VardoCheckLightAndBlur, MissingImageOrOutputs) {
  const auto image = imaget::ImageT::makeFromMat(halves(50, 200), false, true);
  const auto eyes = vud::fitter::constructEyesKeyPoints({8, 12}, {32, 12});
  int32_t b = 0, r = 0;
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(codeOf([&] { checkLightAndBlur(nullptr, eyes, 0, 0, inf, false, &b, &r, nullptr); }),
            0x90d9e2c8u);
  EXPECT_EQ(codeOf([&] { checkLightAndBlur(image, eyes, 0, 0, inf, true, nullptr, &r, nullptr); }),
            0x1be65decu);
  EXPECT_EQ(codeOf([&] { checkLightAndBlur(image, eyes, 0, 0, inf, true, &b, nullptr, nullptr); }),
            0x596c4603u);
  EXPECT_EQ(codeOf([&] { checkLightAndBlur(image, eyes, 0, 0, inf, true, &b, &r, nullptr); }),
            0xab0fb107u);
}

// The recipe written out with OpenCV's calls, on the grey picture.
Measures recipe(const cv::Mat& grey, const VudKeyPoints& points) {
  const cv::Mat m = vud::preprocessors::common::getTransf({8, 12}, {32, 12}, points[10],
                                                           points[11]);
  cv::Mat crop;
  cv::warpAffine(grey, crop, m, cv::Size(40, 44), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat hist;
  const int channels[] = {0};
  const int bins[] = {256};
  const float span[] = {0, 256};
  const float* ranges[] = {span};
  cv::calcHist(&crop, 1, channels, cv::Mat(), hist, 1, bins, ranges);
  Measures out;
  int64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += v * static_cast<int64_t>(hist.at<float>(v));
  out.brightness = static_cast<int32_t>(sum / 1760);
  int upper = 255, lower = 0;
  for (int v = 255, total = 0; v >= 1; --v)
    if ((total += static_cast<int>(hist.at<float>(v))) >= 176) {
      upper = v;
      break;
    }
  for (int v = 0, total = 0; v <= 255; ++v)
    if ((total += static_cast<int>(hist.at<float>(v))) >= 176) {
      lower = v;
      break;
    }
  out.range = upper - lower;
  cv::Mat small, blurred, f1, f2;
  cv::resize(crop, small, cv::Size(), 0.41999998688697815, 0.41999998688697815, cv::INTER_LINEAR);
  EXPECT_EQ(small.size(), cv::Size(17, 18));
  cv::blur(small, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  cv::Mat kernel(4, 4, CV_32F, cv::Scalar(-1.0 / 128));
  kernel(cv::Rect(1, 1, 2, 2)).setTo(3.0 / 128);
  cv::filter2D(small, f1, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  cv::filter2D(blurred, f2, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  out.blur = static_cast<float>(cv::norm(f2, cv::NORM_L2) / cv::norm(f1, cv::NORM_L2));
  return out;
}

TEST(VardoCheckLightAndBlur, RealFaceAtRandomScalesMatchesTheRecipe) {
  const cv::Mat picture = engine_testing::astronautPicture();
  ASSERT_FALSE(picture.empty());
  const std::vector<cv::Point2d> fda = engine_testing::astronautFda().getAllCvPoints();
  std::mt19937 random(157);
  std::uniform_real_distribution<double> scales(0.3, 2.5);
  for (int i = 0; i < 50; ++i) {
    const double scale = scales(random);
    cv::Mat scaled, grey;
    cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point2f> points;
    for (const auto& p : fda)
      points.emplace_back(static_cast<float>(p.x * scale), static_cast<float>(p.y * scale));
    const VudKeyPoints keypoints = vud::fitter::constructFdaKeyPoints(points, {});
    Measures got;
    checkLightAndBlur(imaget::ImageT::makeFromMat(scaled, false, true), keypoints, 0, 0, 1, true,
                      &got.brightness, &got.range, &got.blur);
    const Measures want = recipe(grey, keypoints);
    EXPECT_EQ(got.brightness, want.brightness) << "scale " << scale;
    EXPECT_EQ(got.range, want.range) << "scale " << scale;
    EXPECT_EQ(got.blur, want.blur) << "scale " << scale;
  }
}

// ---- face sizes

// `n` points on a circle of radius 10 about (200, 200): mean distance 10.
std::vector<cv::Point2d> ring(int n) {
  std::vector<cv::Point2d> points;
  for (int i = 0; i < n; ++i)
    points.emplace_back(200 + 10 * std::cos(2 * CV_PI * i / n), 200 + 10 * std::sin(2 * CV_PI * i / n));
  return points;
}

TEST(VardoCheckStages, FaceSizeFactorsByPointLayout) {
  EXPECT_NEAR(faceSizeOfPoints(ring(21)), 42, 1e-9);
  EXPECT_NEAR(faceSizeOfPoints(ring(470)), 42, 1e-9);
  EXPECT_NEAR(faceSizeOfPoints(ring(31)), 50, 1e-9);
  EXPECT_NEAR(faceSizeOfPoints(ring(47)), 38, 1e-9);
  try {
    faceSizeOfPoints(ring(68));
    FAIL() << "68 points accepted";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(), "Error 'unknown points set in videoworker', error code: 0x5acc63b2.");
  }
  EXPECT_EQ(codeOf([] { faceSizeOfPoints({}); }), 0x81154e7du);
}

// ---- the stages on hand-made states

RawSample sampleWith(double yaw, double pitch, double roll,
                     const VudKeyPoints& points = engine_testing::astronautFda(), int id = 1) {
  bool rejected = true;
  RawSample sample = RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(engine_testing::astronautPicture(), false, true), points,
      engine_testing::kAstronautFace, id, RawSampleImpl::SAMPLE_TYPE_FRONTAL, {yaw, pitch, roll},
      rejected, 0.99f, VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

struct Track {
  RawSample sample;
  bool occluded = false;
  Verdict detector = kPassed;
};

// A state as the FDA tracker's stages leave it, track ids 1, 2, ...
std::shared_ptr<TrackingState> stateOf(const std::vector<Track>& tracks) {
  auto state = TrackingStateFDATracker::make(0, 7);
  auto& fda = TrackingStateFDATracker::cast(*state);
  fda.faces_set = true;
  state->track_res_size = tracks.size();
  for (size_t i = 0; i < tracks.size(); ++i) {
    fda.faces.emplace_back();
    fda.faces.back().id = static_cast<int>(i) + 1;
    state->track_res_track_id.push_back(static_cast<int>(i) + 1);
    state->track_res_frame_delay.push_back(0);
    state->track_occluded.push_back(tracks[i].occluded);
    state->track_sample.push_back(tracks[i].occluded ? RawSample() : tracks[i].sample);
    state->track_detector_confirmed.push_back(tracks[i].detector);
  }
  state->track_res_set = state->track_occluded_set = state->track_sample_set =
      state->track_detector_confirmed_set = true;
  return state;
}

class VardoCheckStagesTest : public ::testing::Test {
 protected:
  VardoCheckStagesTest() {
    settings.recognition_yaw_min_threshold = -10;
    settings.recognition_yaw_max_threshold = 10;
    settings.recognition_pitch_min_threshold = -20;
    settings.recognition_pitch_max_threshold = 20;
    settings.min_template_generation_face_size = 50;
    settings.good_light_dark_threshold = 10;
    settings.good_light_range_threshold = 10;
    settings.good_blur_threshold = 1;
  }

  static const vud::FaceQualityModel& model() {
    static const vud::FaceQualityModel loaded = [] {
      vud::FaceQualityModel m;
      std::ifstream in(vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/" +
                           engine_testing::quality_data::kModel,
                       std::ios::binary);
      m.load(in);
      return m;
    }();
    return loaded;
  }

  void runAll(TrackingState& state, const TrackingState* finished = nullptr) {
    anglesCheckWork(state, settings, finished);
    faceSizeCheckWork(state, settings, finished);
    qualityWork(state, settings, model(), finished);
  }

  TrackingSettings settings;
};

TEST_F(VardoCheckStagesTest, NoTracksSetEveryFlag) {
  auto state = stateOf({});
  runAll(*state);
  EXPECT_TRUE(state->track_good_angles_set && state->track_sizes_set &&
              state->track_quality_set && state->track_good_light_and_blur_set);
  EXPECT_TRUE(state->track_good_angles.empty() && state->track_good_face_size.empty() &&
              state->track_remove_by_face_size.empty() && state->track_quality.empty() &&
              state->track_good_light_and_blur.empty());
}

TEST_F(VardoCheckStagesTest, VisibleAndOccludedTracks) {
  auto state = stateOf({{sampleWith(0, 0, 0)}, {RawSample(), true}});
  runAll(*state);
  EXPECT_EQ(state->track_good_angles, (std::vector<Verdict>{kPassed, kNone}));
  EXPECT_EQ(state->track_good_face_size, (std::vector<Verdict>{kPassed, kNone}));
  EXPECT_EQ(state->track_remove_by_face_size, (std::vector<bool>{false, false}));
  EXPECT_GT(state->track_quality[0], kNoQuality);
  EXPECT_EQ(state->track_quality[1], kNoQuality);
  uint32_t bits;
  std::memcpy(&bits, &state->track_quality[1], sizeof bits);
  EXPECT_EQ(bits, 0xce6e6b28u);
  EXPECT_NE(state->track_good_light_and_blur[0], kNone);
  EXPECT_EQ(state->track_good_light_and_blur[1], kNone);
}

TEST_F(VardoCheckStagesTest, AnglesOnTheBoundsPassAndNotANumberFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double yaw, pitch, roll;
    Verdict verdict;
  };
  const std::vector<Row> rows = {{-10, -20, 0, kPassed},  {10, 20, 0, kPassed},
                                 {0, 0, 170, kPassed},    {0, 0, nan, kPassed},
                                 {10.0001, 0, 0, kFailed}, {0, -20.0001, 0, kFailed},
                                 {nan, 0, 0, kFailed},    {0, nan, 0, kFailed}};
  std::vector<Track> tracks;
  for (const Row& row : rows) tracks.push_back({sampleWith(row.yaw, row.pitch, row.roll)});
  auto state = stateOf(tracks);
  anglesCheckWork(*state, settings, nullptr);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(state->track_good_angles[i], rows[i].verdict)
        << rows[i].yaw << " " << rows[i].pitch << " " << rows[i].roll;
}

TEST_F(VardoCheckStagesTest, FaceSizeAgainstTheThresholds) {
  const RawSample fda = sampleWith(0, 0, 0);
  const RawSample esr = sampleWith(0, 0, 0, engine_testing::quality_data::astronautEsr());
  const RawSample lbf29 = sampleWith(0, 0, 0, engine_testing::quality_data::astronautLbf29());
  const double size = faceSizeOfPoints(fda.getKeypoints().getAllCvPoints());
  ASSERT_GT(size, 20);
  const float below = std::nextafter(static_cast<float>(size), 0.f);
  const float above = std::nextafter(static_cast<float>(size), 1e9f);
  ASSERT_LT(below, size);
  ASSERT_GT(above, size);
  struct Row {
    float min_template, min_tracking, max_tracking;
    Verdict verdict;
    bool removed;
  };
  const std::vector<Row> rows = {
      {below, 0, 0, kPassed, false},      {above, 0, 0, kFailed, false},
      {1e6f, -1, -1, kFailed, false},     {0, above, 0, kNone, true},
      {0, below, 0, kPassed, false},      {0, 0, below, kNone, true},
      {0, 0, above, kPassed, false},      {0, below, above, kPassed, false}};
  for (const Row& row : rows) {
    settings.min_template_generation_face_size = row.min_template;
    settings.min_tracking_face_size = row.min_tracking;
    settings.max_tracking_face_size = row.max_tracking;
    auto state = stateOf({{fda}, {esr}, {lbf29}});
    faceSizeCheckWork(*state, settings, nullptr);
    EXPECT_EQ(state->track_good_face_size[0], row.verdict) << row.min_template << " "
                                                          << row.min_tracking << " "
                                                          << row.max_tracking;
    EXPECT_EQ(state->track_remove_by_face_size[0], row.removed);
  }
  // The other layouts are measured by their own factors.
  settings = TrackingSettings();
  settings.min_template_generation_face_size = static_cast<float>(
      faceSizeOfPoints(esr.getKeypoints().getAllCvPoints()) + 0.01);
  auto state = stateOf({{fda}, {esr}, {lbf29}});
  faceSizeCheckWork(*state, settings, nullptr);
  EXPECT_EQ(state->track_good_face_size[1], kFailed);
}

TEST_F(VardoCheckStagesTest, QualityOnlyForConfirmedTracksKeptBySize) {
  settings.min_template_generation_face_size = 0;
  const RawSample face = sampleWith(0, 0, 0);
  const RawSample turned = sampleWith(45, 0, 0);
  // confirmed, rejected by the detector, not computed by it, angles failed
  auto state = stateOf({{face}, {face, false, kFailed}, {face, false, kNone}, {turned}});
  runAll(*state);
  EXPECT_GT(state->track_quality[0], kNoQuality);
  EXPECT_EQ(state->track_quality[1], kNoQuality);
  EXPECT_EQ(state->track_quality[2], kNoQuality);
  EXPECT_EQ(state->track_quality[3], state->track_quality[0]);
  EXPECT_NE(state->track_good_light_and_blur[0], kNone);
  EXPECT_EQ(state->track_good_light_and_blur[1], kNone);
  EXPECT_EQ(state->track_good_light_and_blur[2], kNone);
  EXPECT_EQ(state->track_good_light_and_blur[3], kNone);

  // Removed by size: no score; failed size: a score but no light verdict.
  settings.min_tracking_face_size = 1e6f;
  auto removed = stateOf({{face}});
  runAll(*removed);
  EXPECT_EQ(removed->track_quality[0], kNoQuality);
  settings.min_tracking_face_size = 0;
  settings.min_template_generation_face_size = 1e6f;
  auto small = stateOf({{face}});
  runAll(*small);
  EXPECT_GT(small->track_quality[0], kNoQuality);
  EXPECT_EQ(small->track_good_light_and_blur[0], kNone);
}

TEST_F(VardoCheckStagesTest, LightVerdictFollowsTheThresholds) {
  settings.min_template_generation_face_size = 0;
  const RawSample face = sampleWith(0, 0, 0);
  Measures m;
  checkLightAndBlur(face.getImage(), face.getKeypoints(), 0, 0, 1, true, &m.brightness, &m.range,
                    &m.blur);
  settings.good_light_dark_threshold = m.brightness;
  settings.good_light_range_threshold = m.range;
  settings.good_blur_threshold = std::nextafter(m.blur, 2.f);
  auto good = stateOf({{face}});
  runAll(*good);
  EXPECT_EQ(good->track_good_light_and_blur[0], kPassed);
  settings.good_light_dark_threshold = m.brightness + 1;
  auto dark = stateOf({{face}});
  runAll(*dark);
  EXPECT_EQ(dark->track_good_light_and_blur[0], kFailed);
}

TEST_F(VardoCheckStagesTest, FinishedDeletionsLeaveEveryStage) {
  auto finished = stateOf({});
  finished->delete_track_ids = {1};
  auto state = stateOf({{sampleWith(0, 0, 0)}, {sampleWith(0, 0, 0)}});
  anglesCheckWork(*state, settings, finished.get());
  EXPECT_EQ(state->track_res_track_id, std::vector<int>{2});
  EXPECT_EQ(state->track_good_angles.size(), 1u);
  // Later stages of the same frame find the track gone already.
  faceSizeCheckWork(*state, settings, finished.get());
  qualityWork(*state, settings, model(), finished.get());
  EXPECT_EQ(state->track_res_size, 1u);
  EXPECT_EQ(state->track_quality.size(), 1u);
}

TEST_F(VardoCheckStagesTest, MissingFlagsStopTheStage) {
  using Stage = std::function<void(TrackingState&)>;
  const Stage angles = [&](TrackingState& s) { anglesCheckWork(s, settings, nullptr); };
  const Stage sizes = [&](TrackingState& s) { faceSizeCheckWork(s, settings, nullptr); };
  const Stage quality = [&](TrackingState& s) { qualityWork(s, settings, model(), nullptr); };
  struct Row {
    const Stage* stage;
    bool TrackingState::*flag;
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {&angles, &TrackingState::track_occluded_set, 0xad18445e},
      {&angles, &TrackingState::track_sample_set, 0xaa1b72fb},
      {&angles, &TrackingState::track_detector_confirmed_set, 0xd56a1ba3},
      {&sizes, &TrackingState::track_occluded_set, 0x782c4805},
      {&sizes, &TrackingState::track_sample_set, 0x80c55214},
      {&quality, &TrackingState::track_occluded_set, 0x9b631947},
      {&quality, &TrackingState::track_sample_set, 0x174e648a},
      {&quality, &TrackingState::track_detector_confirmed_set, 0x54f855dd},
      {&quality, &TrackingState::track_good_angles_set, 0xc2136e73},
      {&quality, &TrackingState::track_sizes_set, 0xcde343ab}};
  for (const Row& row : rows) {
    auto state = stateOf({});
    state->track_good_angles_set = state->track_sizes_set = true;
    // Clearing a flag also shows that the flags before it are checked first.
    state.get()->*row.flag = false;
    EXPECT_EQ(codeOf([&] { (*row.stage)(*state); }), row.code) << std::hex << row.code;
  }
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
