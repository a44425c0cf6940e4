/*
 * Runs the face quality block over synthetic frames and compares the "quality" tree it writes with
 * hand-computed scores and verdicts. A Measures value is written out as a temporary configuration
 * folder, the block is built from that folder, and its estimators answer with exactly those
 * numbers, so an expected score follows from arithmetic alone. The fixture keeps the installed
 * estimator kinds, their call log and the folders alive for a whole test. Faces are placed in
 * pixels and stored as fractions of the frame. Later tests exchange some of the fixed answers for
 * the engine's own models, and others cover input that cannot be assessed, errors thrown by
 * estimators, and construction from a bad configuration.
 */
#include "blocks/quality_assessment_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "blocks/engine_blocks.h"
#include "blocks/processing_block.h"
#include "estimator_config_test.h"
#include "estimators/estimators.h"
#include "estimators/face_attributes_estimator.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/data/context_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel::quality_block_test {
namespace {

using vud::data::context::v2::Context;

// Pixel positions in the tests are divided by these sizes, and the margin limits depend on them,
// so a change here moves the expected margin numbers too.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// What the stand-in estimators answer; the defaults are the worked case.
struct Measures {
  // Lighting and sharpness count downwards: the block reports 100 minus the measure, so 20 becomes
  // 0.8 and 30 becomes 0.7. Noise, watermark and dynamic range are only divided by 100, hence 0.9,
  // 0.1 and 2.0. A flare of 1 means no flare, and 2 makes the verdict false.
  int lighting = 20, noise = 90, sharpness = 30, flare = 1, dynamic_range = 200, watermark = 10;
  // Pairs of an emotion's number and its confidence: here neutral (0) at 0.75 and happy (1) at
  // 0.25.
  std::string emotions = "0 0.75 1 0.25";
  // How many records the estimator reports beyond those it writes; anything but 0 makes its count
  // disagree with its data.
  int extra_emotions = 0;
  // The emotions estimator's file; the default is the stand-in's, written
  // from the two fields above.
  std::string emotion_config = "e.xml";
  // The fractions are exact in binary and survive std::to_string's six decimals. The block reports
  // mask and background as one minus the score, cut to whole per cent: 0.25 gives 0.75, and 0.125
  // gives 87.5, written as 0.87.
  double mask = 0.25, eyes = 0.75, background = 0.125;
  // The error code the background estimator fails with; 0 leaves the tag out and the estimator
  // answers normally. The 64-bit type holds any unsigned 32-bit code as a positive decimal.
  int64_t background_fail = 0;
};

// Replaces a file that already exists, which later tests use to swap single estimator files. The
// folder has to exist: the stream reports no failure here, and the trouble would only show when
// the block reads the configuration.
void writeXml(const std::string& path, const std::string& body) {
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                      << body << "</opencv_storage>\n";
}

// The value goes in unescaped, so it must not hold characters that XML reserves, unless it is
// meant as nested markup.
std::string tag(const std::string& key, const std::string& value) {
  return "<" + key + ">" + value + "</" + key + ">\n";
}

// A configuration folder with the block's file "block.xml" and the five
// stand-in files.
void writeConfiguration(const std::string& folder, const Measures& m) {
  const auto file = [&](const char* name) { return folder + "/" + name; };
  // The default measures pass these limits: sharpness 70, illumination 80, noise 90, neutral
  // emotion 75 and not masked 75 against 50 each, and eyes 60 pixels apart against 40. Changing a
  // limit can flip verdicts in several tests, and the angle limit of 20 also enters each expected
  // rotation deviation.
  writeXml(file("block.xml"),
           tag("quality_config", "q.xml") + tag("emotion_config", m.emotion_config) +
               tag("face_mask_config", "mask.xml") + tag("eyes_openness_config", "eyes.xml") +
               tag("background_config", "bg.xml") + tag("threshold_blur", "50") +
               tag("threshold_illumination", "50") + tag("pitch_offset", "30") +
               tag("threshold_angles", "20") + tag("threshold_eyes_distance", "40") +
               tag("threshold_noise", "50") + tag("neutral_emotion_score", "50") +
               tag("mask_score", "50"));
  writeXml(file("q.xml"), tag("quality_impl_name", "standin_quality") +
                              tag("standin_lighting", std::to_string(m.lighting)) +
                              tag("standin_noise", std::to_string(m.noise)) +
                              tag("standin_sharpness", std::to_string(m.sharpness)) +
                              tag("standin_flare", std::to_string(m.flare)) +
                              tag("standin_dynamic_range", std::to_string(m.dynamic_range)) +
                              tag("standin_watermark", std::to_string(m.watermark)));
  writeXml(file("e.xml"), tag("emotion_impl_name", "standin_emotions") +
                              tag("standin_records", m.emotions) +
                              tag("standin_extra_count", std::to_string(m.extra_emotions)));
  // The verdict is written apart from the score, so the estimator's yes or no does not follow from
  // the number: the mask file says 0 with 0.25, the eyes file 1 with 0.75.
  const auto attributes = [](int verdict, double score) {
    return tag("standin_verdict", std::to_string(verdict)) +
           tag("standin_score", std::to_string(score));
  };
  writeXml(file("mask.xml"), attributes(0, m.mask));
  writeXml(file("eyes.xml"), attributes(1, m.eyes));
  writeXml(file("bg.xml"),
           attributes(1, m.background) +
               (m.background_fail ? tag("standin_fail_code", std::to_string(m.background_fail))
                                  : std::string()));
}

// The double operands keep the division from being an integer one, which would turn positions
// inside the frame into 0.
Context proj(double x, double y) { return Context{x / kWidth, y / kHeight}; }

// The shape shared by the entries of "points" and by the separate "left_eye", "right_eye" and
// "mouth" keys.
Context point(double x, double y) {
  Context p;
  p["proj"] = proj(x, y);
  return p;
}

// A face whose FDA eyes are at (lx, ly) and (rx, ry), in pixels.
Context face(double lx, double ly, double rx, double ry, double yaw = 5, double pitch = 0,
             double roll = 0) {
  // The default yaw of 5 is what gives the worked case its rotation deviation of 5 - 20 = -15.
  Context object;
  const double cx = (lx + rx) / 2;
  // The box reaches 40 pixels beyond the eyes sideways, 50 above and 90 below: eyes at (290, 200)
  // and (350, 200) give 250, 150, 390, 290 before the division.
  object["bbox"] =
      Context{(lx - 40) / kWidth, (ly - 50) / kHeight, (rx + 40) / kWidth, (ly + 90) / kHeight};
  object["confidence"] = 0.9;
  Context& keypoints = object["keypoints"];
  keypoints["fitter_type"] = std::string("fda");
  // In the 21-point set, index 7 is the left eye and index 10 the right. The other points lie in a
  // row 30 pixels below the eyes, two pixels apart, so reading an eye from a wrong index changes
  // the measured distance.
  for (int i = 0; i < 21; ++i) {
    if (i == 7)
      keypoints["points"].push_back(point(lx, ly));
    else if (i == 10)
      keypoints["points"].push_back(point(rx, ry));
    else
      keypoints["points"].push_back(point(cx + (i - 10) * 2, ly + 30));
  }
  // The eyes are also given by name, next to the point list. Sets that carry no eye points, such
  // as TDDFA, depend on these two keys.
  keypoints["left_eye"] = point(lx, ly);
  keypoints["right_eye"] = point(rx, ry);
  object["pose"]["yaw"] = yaw;
  object["pose"]["pitch"] = pitch;
  object["pose"]["roll"] = roll;
  return object;
}

// With an empty list the "objects" key is never created, which differs from an empty array;
// DataItCannotAssess tests both forms.
Context frame(const std::vector<Context>& objects) {
  Context data;
  // cv::Mat takes rows before columns, hence the height first. The middle value, 120, is the green
  // level from which TheEnginesMaskAndEyeModels derives its mask score.
  vud::data::cvMatToBsm(data["image"], cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 120, 150)),
                        true);
  for (const auto& o : objects) data["objects"].push_back(o);
  return data;
}

// Blobs compare by identity: the rest of a data tree.
Context withoutImage(Context data) {
  // The parameter is a copy, so the caller's tree keeps its image. Requiring one erased key also
  // shows that the run left the image in place.
  EXPECT_EQ(data.erase("image"), 1u);
  return data;
}

// Returns a reference into `data`, which must outlive it. The lookups with at() throw when the
// block wrote no "quality", so a test fails there instead of creating the key.
const Context& quality(const Context& data, long i) { return data.at("objects")[i].at("quality"); }

// Members are initialised in the order of declaration and destroyed in reverse: log_ has to stand
// before kinds_, whose initialiser hands the log to the installed estimators.
class QualityBlockTest : public ::testing::Test {
 protected:
  // The root may be empty. Tests that need the engine's files assert that it is not, while
  // Configuration just ends early.
  void SetUp() override { root_ = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT"); }

  // Each call writes a new folder, kept in dirs_ until the test ends, so blocks with different
  // measures can live side by side. Used as (*block(m))(data), the block itself lasts only until
  // the end of that statement.
  std::unique_ptr<vud::modules::ProcessingBlock> block(const Measures& m = Measures()) {
    dirs_.push_back(std::make_unique<vud::testing::TempDir>());
    writeConfiguration(dirs_.back()->path(), m);
    Context config;
    config["config_name"] = std::string("block.xml");
    config["facerec_conf_dir"] = dirs_.back()->path();
    return makeQualityBlock(config);
  }

  std::shared_ptr<standins::CallLog> log_ = std::make_shared<standins::CallLog>();
  std::vector<kinds::Scoped> kinds_ = standins::installFileKinds(log_);
  std::string root_;
  std::vector<std::unique_ptr<vud::testing::TempDir>> dirs_;
};

// Context keeps the type of a number, so the tests check which one was written: scores are
// doubles, while pixel and degree deviations are 64-bit integers.
enum class Kind { Real, Bool, Integer };

TEST_F(QualityBlockTest, WorkedCaseFromTheEngineRootsFiles) {
  ASSERT_FALSE(root_.empty());
  Context config;
  config["sdk_path"] = root_;
  config["config_name"] = std::string("quality_block.xml");
  const auto b = makeQualityBlock(config);
  // Eyes 60 pixels apart on one level near the middle of the frame, a yaw of 5 and no other tilt:
  // every verdict that needs a good face holds.
  Context data = frame({face(290, 200, 350, 200)});
  (*b)(data);
  // A run that succeeds removes its index key; AFailureKeepsWhatWasAssessedBefore shows it staying
  // after a failure.
  EXPECT_FALSE(data.contains("objects@current_id"));
  // The sample holds its score as a float, so 0.9 comes back widened from 0.9f and is not equal to
  // the double 0.9.
  EXPECT_EQ(data.at("objects")[0].at("confidence").get<double>(), static_cast<double>(0.9f));

  struct Key {
    const char* name;
    Kind kind;
    // One field serves the three kinds: a bool is compared as non-zero, an integer after a cast.
    double value;
  };
  const Key keys[] = {
      {"total_score", Kind::Real, 0.81},
      {"is_sharp", Kind::Bool, 1},
      {"sharpness_score", Kind::Real, 0.7},
      {"is_evenly_illuminated", Kind::Bool, 1},
      {"illumination_score", Kind::Real, 0.8},
      {"no_flare", Kind::Bool, 1},
      {"is_left_eye_opened", Kind::Bool, 1},
      {"left_eye_openness_score", Kind::Real, 0.75},
      {"is_right_eye_opened", Kind::Bool, 1},
      {"right_eye_openness_score", Kind::Real, 0.75},
      {"is_background_uniform", Kind::Bool, 1},
      {"background_uniformity_score", Kind::Real, 0.87},
      {"is_rotation_acceptable", Kind::Bool, 1},
      {"max_rotation_deviation", Kind::Integer, -15},
      {"not_masked", Kind::Bool, 1},
      {"not_masked_score", Kind::Real, 0.75},
      {"is_neutral_emotion", Kind::Bool, 1},
      {"neutral_emotion_score", Kind::Real, 0.75},
      {"is_eyes_distance_acceptable", Kind::Bool, 1},
      {"eyes_distance", Kind::Integer, 60},
      {"is_margins_acceptable", Kind::Bool, 1},
      {"margin_outer_deviation", Kind::Integer, 199},
      {"margin_inner_deviation", Kind::Integer, 0},
      {"is_not_noisy", Kind::Bool, 1},
      {"noise_score", Kind::Real, 0.9},
      {"watermark_score", Kind::Real, 0.1},
      {"has_watermark", Kind::Bool, 0},
      {"dynamic_range_score", Kind::Real, 2.0},
      {"is_dynamic_range_acceptable", Kind::Bool, 1},
  };
  const Context& q = quality(data, 0);
  // Together with the lookup of each listed key, the equal size proves that the block writes no
  // key beyond these. A new key in the block has to be added to the table.
  EXPECT_EQ(q.size(), std::size(keys));
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    ASSERT_TRUE(q.contains(key.name));
    const Context& v = q.at(key.name);
    switch (key.kind) {
      case Kind::Real:
        ASSERT_TRUE(v.is<double>());
        EXPECT_DOUBLE_EQ(v.get<double>(), key.value);
        break;
      case Kind::Bool:
        ASSERT_TRUE(v.is<bool>());
        EXPECT_EQ(v.get<bool>(), key.value != 0);
        break;
      case Kind::Integer:
        ASSERT_TRUE(v.is<int64_t>());
        EXPECT_EQ(v.get<int64_t>(), static_cast<int64_t>(key.value));
        break;
    }
  }
}

// The block factory's "assessment" row: the engine root stands for the
// configuration's "sdk_path", and an estimator's error passes unconverted.
TEST_F(QualityBlockTest, TheFactoryBuildsItByUnitType) {
  ASSERT_FALSE(root_.empty());
  Context config;
  // No "sdk_path" is set here: root_, the second constructor argument, takes its place.
  // "facerec_conf_dir" is given only for the second block, whose files lie in a temporary folder.
  config["unit_type"] = std::string("QUALITY_ASSESSMENT_ESTIMATOR");
  config["config_name"] = std::string("quality_block.xml");
  ProcessingBlock block(config, root_, nullptr);
  Context data = frame({face(290, 200, 350, 200)});
  block(data);
  EXPECT_NEAR(quality(data, 0).at("total_score").get<double>(), 0.81, 1e-9);

  Measures failing;
  failing.background_fail = 0x5e1f0a17;
  dirs_.push_back(std::make_unique<vud::testing::TempDir>());
  writeConfiguration(dirs_.back()->path(), failing);
  config["config_name"] = std::string("block.xml");
  config["facerec_conf_dir"] = dirs_.back()->path();
  ProcessingBlock refusing(config, root_, nullptr);
  // The second run meets the estimator again, not a block left busy.
  for (int run = 0; run < 2; ++run) {
    Context again = frame({face(290, 200, 350, 200)});
    try {
      refusing(again);
      ADD_FAILURE() << "no error";
    } catch (const apiException& e) {
      EXPECT_EQ(e.code, 0x5e1f0a17u);
    }
  }
}

TEST_F(QualityBlockTest, MeasuresTurnIntoScores) {
  Measures flare;
  flare.flare = 2;
  Context data = frame({face(290, 200, 350, 200)});
  (*block(flare))(data);
  EXPECT_FALSE(quality(data, 0).at("no_flare").get<bool>());
  // One flare verdict costs 0.05 of the total: 0.81 becomes 0.76. The score is taken from the
  // "quality" of a new frame, since each run overwrites the objects it assesses.
  EXPECT_DOUBLE_EQ(quality(data, 0).at("total_score").get<double>(), 0.76);

  // Happy counts nothing, other emotions half.
  Measures emotions;
  // Neutral 0.5 counts whole, happy 0.3 not at all, and emotion 3 at 0.2 counts half: 0.5 + 0.1 =
  // 0.6.
  emotions.emotions = "0 0.5 1 0.3 3 0.2";
  data = frame({face(290, 200, 350, 200)});
  (*block(emotions))(data);
  EXPECT_DOUBLE_EQ(quality(data, 0).at("neutral_emotion_score").get<double>(), 0.6);
  const double with_flare = quality(data, 0).at("total_score").get<double>();
  emotions.flare = 2;
  data = frame({face(290, 200, 350, 200)});
  (*block(emotions))(data);
  // Compared with a tolerance because the expected value comes from a subtraction of doubles. It
  // shows the same 0.05 for flare with a different emotion score.
  EXPECT_NEAR(quality(data, 0).at("total_score").get<double>(), with_flare - 0.05, 1e-9);

  // Nothing left of the total: written as 0.01.
  Measures noisy;
  noisy.noise = 0;
  data = frame({face(290, 200, 350, 200)});
  (*block(noisy))(data);
  EXPECT_DOUBLE_EQ(quality(data, 0).at("total_score").get<double>(), 0.01);
  EXPECT_FALSE(quality(data, 0).at("is_not_noisy").get<bool>());
}

// The deviation is the largest absolute angle, taken with the adjusted pitch, less the limit of 20
// and cut towards zero. A pitch of -25 counts as -2.5, so 2.5 - 20 = -17.5 gives -17. A yaw of
// 20.9 gives 0.9, cut to 0, and is still acceptable; a roll of 45 gives 25 and is not.
TEST_F(QualityBlockTest, HeadPose) {
  struct Case {
    double yaw, pitch, roll;
    double adjusted_pitch;
    int64_t deviation;
    bool acceptable;
  };
  const Case cases[] = {
      {0, -15, 0, -15, -5, true}, {0, -25, 0, -2.5, -17, true}, {0, -40, 0, -10, -10, true},
      {0, 35, 0, 35, 15, false},  {20.9, 0, 0, 0, 0, true},     {0, 0, 45, 0, 25, false},
  };
  std::vector<Context> faces;
  // All cases share one frame, so object i belongs to cases[i], and a result carried over from one
  // face to the next would show as a wrong row.
  for (const Case& c : cases) faces.push_back(face(290, 200, 350, 200, c.yaw, c.pitch, c.roll));
  Context data = frame(faces);
  auto b = block();
  (*b)(data);
  // makeQualityBlock returns the base type, while adjustPitch belongs to the concrete block. A
  // reference cast throws on any other type, where a pointer cast would give null.
  const auto& estimator = dynamic_cast<const QualityAssessmentEstimator&>(*b);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(estimator.adjustPitch(c.pitch), c.adjusted_pitch);
    const Context& q = quality(data, static_cast<long>(i));
    EXPECT_EQ(q.at("max_rotation_deviation").get<int64_t>(), c.deviation);
    EXPECT_EQ(q.at("is_rotation_acceptable").get<bool>(), c.acceptable);
  }
}

TEST_F(QualityBlockTest, MarginsWithEyesSixtyApart) {
  struct Case {
    double lx, y;
    bool acceptable;
    int64_t outer, inner;
  };
  // The rows sit on both sides of each limit. Sideways an eye needs more than 90 pixels, 1.5 times
  // the eye distance: a left eye at 91 passes and at 90 fails; a right eye at 549 leaves 91 and
  // passes, at 550 it leaves 90 and fails. Vertically 145 and 305 pass, 144 and 306 fail. In these
  // rows a refused face has outer 0 and inner 1, an accepted one has inner 0.
  const Case cases[] = {
      {91, 145, true, 160, 0}, {90, 200, false, 0, 1},   {489, 200, true, 105, 0},
      {490, 200, false, 0, 1}, {290, 305, true, 199, 0}, {290, 306, false, 0, 1},
      {290, 144, false, 0, 1}, {290, 200, true, 199, 0},
  };
  std::vector<Context> faces;
  for (const Case& c : cases) faces.push_back(face(c.lx, c.y, c.lx + 60, c.y));
  Context data = frame(faces);
  (*block())(data);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Context& q = quality(data, static_cast<long>(i));
    // The distance stays at 60 in every row, so the verdicts differ by position alone.
    EXPECT_EQ(q.at("eyes_distance").get<int64_t>(), 60);
    EXPECT_EQ(q.at("is_margins_acceptable").get<bool>(), cases[i].acceptable);
    EXPECT_EQ(q.at("margin_outer_deviation").get<int64_t>(), cases[i].outer);
    EXPECT_EQ(q.at("margin_inner_deviation").get<int64_t>(), cases[i].inner);
  }
}

TEST_F(QualityBlockTest, KeyPointsByFitterType) {
  // Each set with its eye points where that set keeps them; every other
  // point elsewhere, so that a set read as another kind loses its eyes.
  struct Case {
    const char* fitter;
    int count;
    int left, right;
    bool three_d;
  };
  // The indices are where each set keeps its eyes: inside the set for "fda" and "esr", and in two
  // extra points at the end for the others, such as 468 and 469 of 470.
  const Case cases[] = {
      {"fda", 21, 7, 10, false},        {"mesh", 470, 468, 469, false},
      {"mesh_3d", 470, 468, 469, true}, {"lbf29", 31, 29, 30, false},
      {"lbf68", 70, 68, 69, false},     {"esr", 47, 16, 17, false},
  };
  std::vector<Context> faces;
  for (const Case& c : cases) {
    Context f = face(290, 200, 350, 200);
    Context& keypoints = f["keypoints"];
    keypoints["fitter_type"] = std::string(c.fitter);
    // face() has already filled 21 points; without this reset the new ones would be appended after
    // them and every index would be off.
    keypoints["points"] = Context();
    for (int i = 0; i < c.count; ++i) {
      Context p = point(i == c.left    ? 290
                        : i == c.right ? 350
                                       : 320,
                        i == c.left || i == c.right ? 200 : 260);
      // The three-dimensional set carries a third coordinate in each "proj".
      if (c.three_d) p["proj"].push_back(0.01);
      keypoints["points"].push_back(p);
    }
    faces.push_back(f);
  }
  // TDDFA: 68 points, with the eyes (and the mouth) given apart.
  Context tddfa = face(290, 200, 350, 200);
  tddfa["keypoints"]["fitter_type"] = std::string("tddfa");
  tddfa["keypoints"]["points"] = Context();
  // All 68 points coincide, so the distance of 60 can only come from the "left_eye" and
  // "right_eye" that face() set.
  for (int i = 0; i < 68; ++i) tddfa["keypoints"]["points"].push_back(point(320, 260));
  tddfa["keypoints"]["mouth"] = point(320, 280);
  faces.push_back(tddfa);

  Context data = frame(faces);
  auto b = block();
  (*b)(data);
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(quality(data, static_cast<long>(i)).at("eyes_distance").get<int64_t>(), 60);
  }

  // The mouth is required for TDDFA.
  tddfa["keypoints"].erase("mouth");
  data = frame({tddfa});
  EXPECT_THROW((*b)(data), std::out_of_range);

  // An unknown set is empty: a frontal sample cannot be made of it.
  Context unknown = face(290, 200, 350, 200);
  unknown["keypoints"]["fitter_type"] = std::string("unknown_fitter");
  data = frame({unknown});
  try {
    (*b)(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xbcdb45ceu) << e.what();
  }
  // The sample is built before "quality" is touched, so a face that yields no sample keeps no such
  // key. A failure further on leaves an empty one instead.
  EXPECT_FALSE(data.at("objects")[0].contains("quality"));
}

TEST_F(QualityBlockTest, DataItCannotAssess) {
  auto b = block();
  // No image: nothing changes.
  Context no_image;
  no_image["objects"].push_back(face(290, 200, 350, 200));
  // The whole tree can be compared here because it holds no image blob, so neither an index key
  // nor a changed confidence could go unnoticed.
  const Context before = no_image;
  (*b)(no_image);
  EXPECT_EQ(no_image, before);

  // An image without objects: the creating lookups leave their traces.
  Context bare = frame({});
  Context expected = bare;
  // The statement is there for its side effect: operator[] creates each level it does not find,
  // down to an empty first box value. Reading that value as a number is the type mismatch expected
  // below.
  expected["objects"][0]["bbox"][0];
  try {
    (*b)(bare);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Context type mismatch"), std::string::npos) << e.what();
  }
  EXPECT_EQ(withoutImage(bare), withoutImage(expected));

  // No objects at all: nothing to do, nothing left behind.
  Context empty = frame({});
  empty["objects"] = Context({});
  // Makes sure that Context({}) built an array rather than an empty value, since the case is about
  // a list that exists and has no entries.
  ASSERT_TRUE(empty.at("objects").isArray());
  const Context empty_before = empty;
  (*b)(empty);
  EXPECT_EQ(withoutImage(empty), withoutImage(empty_before));
}

TEST_F(QualityBlockTest, AFailureKeepsWhatWasAssessedBefore) {
  // The third face is too small for a sample: the sample is empty and the
  // first eye query fails.
  Context tiny = face(300, 300, 301, 300);
  tiny["bbox"] = Context{300.0 / kWidth, 300.0 / kHeight, 302.0 / kWidth, 302.0 / kHeight};
  for (auto& p : tiny["keypoints"]["points"]) p["proj"] = proj(300, 300);
  tiny["keypoints"]["points"][7]["proj"] = proj(300, 300);
  tiny["keypoints"]["points"][10]["proj"] = proj(301, 300);
  Context data =
      frame({face(290, 200, 350, 200), face(290, 200, 350, 200), tiny, face(290, 200, 350, 200)});
  try {
    (*block())(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const apiException& e) {
    EXPECT_EQ(e.code, 0x83ec4b94u) << e.message;
    EXPECT_NE(e.message.find("does not contain left eye"), std::string::npos) << e.message;
  }
  const Context& objects = data.at("objects");
  EXPECT_EQ(quality(data, 0).size(), 29u);
  EXPECT_EQ(quality(data, 1).size(), 29u);
  // The confidence was replaced and "quality" created before the failure, so the third face shows
  // both traces: an empty "quality" and a confidence of 0. The fourth was never reached, and the
  // index key still names object 2.
  EXPECT_TRUE(objects[2].at("quality").empty());
  EXPECT_EQ(objects[2].at("confidence").get<double>(), 0.0);
  EXPECT_FALSE(objects[3].contains("quality"));
  EXPECT_EQ(data.at("objects@current_id").get<int32_t>(), 2);
}

TEST_F(QualityBlockTest, EstimatorErrorsPassUnconverted) {
  Measures failing;
  failing.background_fail = 0x0badf00d;
  Context data = frame({face(290, 200, 350, 200)});
  // The std::exception handler stands first so that an estimator error turned into a standard
  // exception would be reported. For the test to pass, apiException must reach the second handler.
  try {
    (*block(failing))(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "converted: " << e.what();
  } catch (const apiException& e) {
    EXPECT_EQ(e.code, 0x0badf00du);
    EXPECT_EQ(e.message, "standin face attributes failure");
  }
  // The block throws a copy and releases the estimator's own error object; a count of 1 rules out
  // both a leak and a double release.
  EXPECT_EQ(log_->errors_destroyed, 1);
  EXPECT_TRUE(data.at("objects")[0].at("quality").empty());
}

TEST_F(QualityBlockTest, MoreEmotionsClaimedThanWrittenAreRefused) {
  Measures lying;
  // The default two records take 8 bytes each, a 32-bit number and a float, which gives the 16
  // bytes in the message. The claimed count is 2 + 1 = 3, and the block must refuse it rather than
  // read past the data.
  lying.extra_emotions = 1;
  Context data = frame({face(290, 200, 350, 200)});
  try {
    (*block(lying))(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the emotions estimator reported 3 records but wrote 16 bytes");
  }
}

TEST_F(QualityBlockTest, ReadsTheFirstEmotionsVersionsStreamBack) {
  ASSERT_FALSE(root_.empty());
  // The block's files in a root that shares the test root's models.
  const vud::testing::TempDir dir;
  Measures m;
  m.emotion_config = "x.xml";
  // Has to run before writeConfiguration, which does not create the folder it writes into.
  // writeConfiguration writes no "x.xml", so the emotions file named above must come from this
  // call.
  engine_testing::configInRoot(dir.path(), root_ + "/share",
                               "<emotion_impl_name>the_one</emotion_impl_name>"
                               "<analysis>share/facerec/estimators/emotion_record.bin</analysis>");
  writeConfiguration(dir.path() + "/conf/facerec", m);
  const QualityAssessmentEstimator block(
      Context{{"config_name", std::string("block.xml")},
              {"facerec_conf_dir", dir.path() + "/conf/facerec"}});

  // Calls the estimate directly with a ready sample, so that the emotions themselves can be
  // checked; the "quality" tree holds only the neutral score.
  const QualityAssessmentEstimator::QualityState state =
      block.estimateQuality(engine_testing::astronautSample(), 512, 512);
  // Neutral 0.6, angry 0.2, surprised 0.1, happy 0.1, as the estimator
  // orders them.
  const std::pair<int32_t, float> expected[] = {{0, 0.6f}, {2, 0.2f}, {3, 0.1f}, {1, 0.1f}};
  ASSERT_EQ(state.emotions.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(state.emotions[i].emotion, expected[i].first) << i;
    EXPECT_NEAR(state.emotions[i].confidence, expected[i].second, 1e-6) << i;
  }
  // Neutral whole, angry and surprised half, happy nothing.
  EXPECT_EQ(state.neutral_emotion_score, 75);
}

TEST_F(QualityBlockTest, Configuration) {
  try {
    makeQualityBlock(Context{{"sdk_path", std::string("..")}});
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xffeecc00u);
    EXPECT_STREQ(e.what(),
                 "Assertion 'ctx.find(\"config_name\") != ctx.end()' failed (Tag(config_name) "
                 "could not be found. Wrap code 0xffeecc00 ), error code: 0xffeecc00.");
  }

  // The directory gets its "/" once: an unreadable block file leaves the
  // first estimator the bare directory.
  for (const char* dir : {"no_such_dir", "no_such_dir/"}) {
    SCOPED_TRACE(dir);
    Context config;
    config["config_name"] = std::string("block.xml");
    config["facerec_conf_dir"] = std::string(dir);
    try {
      makeQualityBlock(config);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0x19e44b65u);
      EXPECT_NE(std::string(e.what()).find("ini file 'no_such_dir/' not opened"), std::string::npos)
          << e.what();
    }
  }
  // The log counts over the whole test, so this has to come before the successful build below. It
  // shows that no estimator was created by the failed attempts.
  EXPECT_EQ(log_->created, 0);

  if (root_.empty()) return;
  Context config;
  config["config_name"] = std::string("quality_block.xml");
  config["facerec_conf_dir"] = root_ + "/conf/facerec";
  auto b = makeQualityBlock(config);
  // One for each of the block's five estimator files, and all of them released with the block.
  EXPECT_EQ(log_->created, 5);
  b.reset();
  EXPECT_EQ(log_->destroyed, 5);
}

// The engine's face attribute estimator for the mask and the eyes, over the
// test root's generated networks, in a new root with the block's file and
// the stand-ins for the rest; returns its configuration folder.
std::string engineAttributesRoot(const std::string& dir, const std::string& root) {
  const std::string folder = dir + "/conf/facerec";
  engine_testing::configInRoot(dir, root + "/share", "");
  // The order matters: this writes the full set of files first, and the two calls after it
  // overwrite the mask and eyes files. The other way round, the engine's models would be replaced
  // by the fixed answers again.
  writeConfiguration(folder, Measures());
  writeXml(folder + "/mask.xml",
           tag("face_attribute_name", "masked_face") + tag("face_attribute_impl", "the_one") +
               tag("face_attribute_data", "share/facerec/estimators/mask_mean_g.bin") +
               tag("score_threshold", "0.5"));
  writeXml(folder + "/eyes.xml",
           tag("face_attribute_name", "eyes_openness_v2") + tag("face_attribute_impl", "the_one") +
               tag("face_attribute_data", "share/facerec/estimators/eye_rows.bin") +
               tag("score_threshold", "0.5"));
  return folder;
}

// The mask's network answers the crop's mean green value / 255, and the
// eyes' 1 on a patch of one grey level. A fixed answer stands in for the
// background.
TEST_F(QualityBlockTest, TheEnginesMaskAndEyeModels) {
  ASSERT_FALSE(root_.empty());
  // installFileKinds installs its face attribute stand-in last.
  kinds_.back().reset();
  // Answers the background only. The other two questions return errors, so a mask or eye request
  // sent to the wrong estimator fails the test instead of yielding a plausible number.
  class FixedBackground : public FaceAttributesEstimator {
   public:
    void getTaskName(deze::stl_wraps::WrapOStream&, apiException** e) override { *e = nullptr; }
    void estimateMaskedFace(const RawSampleImpl&, int&, float&, apiException** e) override {
      *e = new apiException(1, "not the mask");
    }
    void estimateEyesOpenness(const RawSampleImpl&, int&, int&, float&, float&,
                              apiException** e) override {
      *e = new apiException(1, "not the eyes");
    }
    void estimateBackgroundUniformity(const RawSampleImpl&, int& verdict, float& score,
                                      apiException** e) override {
      *e = nullptr;
      verdict = 1, score = 0.125f;
    }
  };
  const kinds::Scoped engine_kind = FaceAttributesEstimator::installKind(
      [](const kinds::ConfigArgs& args, bool flag) -> std::unique_ptr<FaceAttributesEstimator> {
        // One kind serves all three attribute files, so the choice is made by the attribute's
        // name. That is why "bg.xml" is rewritten below with a name, which the default file does
        // not have.
        if (args.config.getString("face_attribute_name") == "background_uniformity")
          return std::make_unique<FixedBackground>();
        return std::make_unique<FaceAttributesEstimatorBlock>(args.config, args.sdk_dir, flag);
      });
  vud::modules::model_keys::loadFile(root_ + "/share/facerec/estimators/keys.json");

  dirs_.push_back(std::make_unique<vud::testing::TempDir>());
  const std::string folder = engineAttributesRoot(dirs_.back()->path(), root_);
  writeXml(folder + "/bg.xml", tag("face_attribute_name", "background_uniformity"));
  Context config;
  config["config_name"] = std::string("block.xml");
  config["facerec_conf_dir"] = folder;
  const auto b = makeQualityBlock(config);
  // The keys are needed while the block loads its models, not when it runs. Clearing them before
  // the run shows this and keeps them out of later tests.
  vud::modules::model_keys::clear();

  Context data = frame({face(290, 200, 350, 200)});
  (*b)(data);
  const Context& q = quality(data, 0);
  // The frame's green is 120: 1 - 120 / 255 is 52.9 per cent not masked.
  EXPECT_EQ(q.at("not_masked_score").get<double>(), 0.52);
  EXPECT_TRUE(q.at("not_masked").get<bool>());
  EXPECT_EQ(q.at("left_eye_openness_score").get<double>(), 1.0);
  EXPECT_EQ(q.at("right_eye_openness_score").get<double>(), 1.0);
  EXPECT_TRUE(q.at("is_left_eye_opened").get<bool>());
  EXPECT_TRUE(q.at("is_right_eye_opened").get<bool>());
  EXPECT_EQ(q.at("background_uniformity_score").get<double>(), 0.87);
}

// The engine's own image quality (ISO version 3) and background uniformity
// on the astronaut: the block reports what the two estimators answer for
// her sample.
TEST_F(QualityBlockTest, TheEnginesQualityAndBackground) {
  ASSERT_FALSE(root_.empty());
  // Takes out the face attribute kind and installs none in its place, so the engine's own
  // estimator answers for the mask, the eyes and the background. Emotions still come from the
  // fixed file.
  kinds_.back().reset();
  vud::modules::model_keys::loadFile(root_ + "/share/facerec/estimators/keys.json");
  dirs_.push_back(std::make_unique<vud::testing::TempDir>());
  const std::string folder = engineAttributesRoot(dirs_.back()->path(), root_);
  writeXml(folder + "/bg.xml",
           tag("face_attribute_name", "background_uniformity") + tag("score_threshold", "0.5"));
  writeXml(folder + "/q.xml", tag("quality_impl_name", "the_iso") +
                                  tag("quality_estimator_iso_v", "3") +
                                  tag("qm_fne", "share/quality_model/fne112.bin") +
                                  tag("qm_ill", "share/quality_model/c200_0.7.bin") +
                                  tag("qm_destr", "share/quality_model/destr.bin"));
  Context config;
  config["config_name"] = std::string("block.xml");
  config["facerec_conf_dir"] = folder;
  const auto b = makeQualityBlock(config);

  // The same estimators, asked directly.
  const RawSample astronaut = engine_testing::astronautSample();
  const auto iso = QualityEstimator::createQualityEstimator((folder + "/q.xml").c_str());
  const auto background = FaceAttributesEstimator::createFaceAttributesEstimator(
      (folder + "/bg.xml").c_str(), 0, nullptr, nullptr, false);
  vud::modules::model_keys::clear();
  apiException* e = nullptr;
  int q[6] = {};
  // The six answers are, in order, lighting, noise, sharpness, flare, dynamic range and watermark;
  // the comparisons at the end rely on these positions.
  iso->estimateQuality(astronaut, q[0], q[1], q[2], q[3], q[4], q[5], &e);
  // The message is only evaluated when the assertion fails, so a null `e` is not dereferenced on
  // success.
  ASSERT_EQ(e, nullptr) << e->message;
  int uniform = 0;
  float score = 0;
  background->estimateBackgroundUniformity(astronaut, uniform, score, &e);
  ASSERT_EQ(e, nullptr) << e->message;

  // Her frame and FDA points (the picture is 512 x 512: the fractions are
  // exact).
  const cv::Mat picture = engine_testing::astronautPicture();
  // One divisor serves both axes because the picture is square.
  const double side = picture.cols;
  Context data;
  vud::data::cvMatToBsm(data["image"], picture, true);
  Context object;
  object["bbox"] = Context{149 / side, 33 / side, 299 / side, 203 / side};
  object["confidence"] = 0.9;
  Context& keypoints = object["keypoints"];
  keypoints["fitter_type"] = std::string("fda");
  // The block must arrive at the same sample as the direct calls: the same points in the same
  // order, with indices 7 and 10 repeated as the named eyes.
  const std::vector<cv::Point2d> fda = engine_testing::astronautFda().getAllCvPoints();
  const auto at = [&](const cv::Point2d& p) {
    Context point;
    point["proj"] = Context{p.x / side, p.y / side};
    return point;
  };
  for (const cv::Point2d& p : fda) keypoints["points"].push_back(at(p));
  keypoints["left_eye"] = at(fda[7]);
  keypoints["right_eye"] = at(fda[10]);
  object["pose"]["yaw"] = 0.0;
  object["pose"]["pitch"] = 0.0;
  object["pose"]["roll"] = 0.0;
  data["objects"].push_back(object);
  (*b)(data);

  const Context& out = quality(data, 0);
  // Exact comparison works because both sides divide the same whole number by 100. Lighting and
  // sharpness are turned round first, the other measures are taken as they are.
  EXPECT_EQ(out.at("illumination_score").get<double>(), (100 - q[0]) / 100.0);
  EXPECT_EQ(out.at("noise_score").get<double>(), q[1] / 100.0);
  EXPECT_EQ(out.at("sharpness_score").get<double>(), (100 - q[2]) / 100.0);
  EXPECT_EQ(out.at("no_flare").get<bool>(), q[3] == 1);
  EXPECT_EQ(out.at("dynamic_range_score").get<double>(), q[4] / 100.0);
  EXPECT_EQ(out.at("watermark_score").get<double>(), q[5] / 100.0);
  EXPECT_GT(q[4], 5) << "version 3's raw dynamic-range level";
  // The expected score repeats the block's steps in float, including the cut to whole per cent;
  // computed in double, it could land on the neighbouring per cent.
  EXPECT_EQ(out.at("is_background_uniform").get<bool>(), uniform != 0);
  EXPECT_EQ(out.at("background_uniformity_score").get<double>(),
            static_cast<int>((1.f - score) * 100.f) / 100.0);
}

}  // namespace
}  // namespace deze::facerec::kel::quality_block_test
