// The pattern liveness check on runs made from a real face photo, with the
// generated mesh network over the face mesh layout (test engine root).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/pattern_detection_module.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace pattern_detection_test {

using vud::data::context::v2::Context;

// A single face photo is turned into a whole video run, and the pattern module's answer is read
// back from the request it was given. For every frame the fixture raises the skin's colour by a
// square wave, moves or scales the picture when asked, and attaches a face object placed by the
// same transform. SetUp has to load the keys and the runtime before a test builds its module. The
// photo is shared by the frames of a test, so each frame works on a copy of it. The last two tests
// check the triangle table and the choice of a face without any network.
constexpr int kTable[][3] = {
#include "vud/modules/recognition/face_triangles.inc"
};
// The order matters: face() pairs name k with point k of the photo's measured points.
const char* const kNames[] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"};
// The loops of the skin region: outer contour, two eye openings, the lips.
const std::vector<std::vector<int>> kLoops = {
    {10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377,
     152, 148, 176, 149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109},
    {33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246},
    {263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466},
    {78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312, 13, 82, 81, 80, 191}};

// The astronaut's face box and the skin ellipse inside it, pixels.
const cv::Rect kFaceBox(175, 60, 100, 115);
// The size is the full width and height, so the half axes are 28 and 42: x runs from 197 to 253
// and y from 80 to 164, inside the face box.
const cv::RotatedRect kSkin(cv::Point2f(225, 122), cv::Size2f(56, 84), 0);

// An unset variable gives an empty string, which SetUp takes as a reason to skip; building a
// std::string from the null pointer would be undefined.
std::string faceModels() {
  const char* dir = std::getenv("VUD_FACE_MODELS");
  return dir == nullptr ? "" : dir;
}
std::string meshModel() {
  return vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT") +
         "/share/processing_block//face_fitter/mesh/1.enc";
}
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Starts high, and the integer half of the period is the high part: period 8 gives 1 1 1 1 0 0 0
// 0, period 5 gives two ones and three zeros.
std::vector<double> squareWave(int length, int period) {
  std::vector<double> p;
  for (int t = 0; t < length; ++t) p.push_back(t % period < period / 2 ? 1.0 : 0.0);
  return p;
}

// Each value is stored as a double, even a whole one such as 1, because a Context tells number
// kinds apart.
Context numbers(const std::vector<double>& values) {
  Context c;
  for (double v : values) c.push_back(v);
  return c;
}

class PatternDetectionTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the tests may rely on the
  // photo and the network being there.
  void SetUp() override {
    if (faceModels().empty() || !exists(faceModels() + "/astronaut.png") || !exists(meshModel())) {
      GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    }
    model_keys::loadFile(vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT") + "/keys.json");
    // The module builds its fitter from {"model_path"} alone: load the
    // runtime from the test links first, so that one is the one used.
    Context runtime;
    runtime["model_path"] = meshModel();
    runtime["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    FitterModule warm(runtime);
    photo_ = cv::imread(faceModels() + "/astronaut.png", cv::IMREAD_COLOR);
    // imread reports failure by an empty image, not by an exception, so it has to be checked
    // before the first frame is made.
    ASSERT_FALSE(photo_.empty());
  }
  // Runs after a skipped SetUp too, when no keys were loaded.
  void TearDown() override { model_keys::clear(); }

  // Holds the network path alone, so every other setting keeps its default, such as 20 faces at
  // least and a threshold of 0.285.
  static Context settings() {
    Context s;
    s["model_path"] = meshModel();
    return s;
  }

  // A face object of the photo's measured points, shifted by `shift` pixels.
  Context face(const cv::Mat& picture, cv::Point2f shift = {}, float scale = 1.0f) const {
    Context f;
    f["class"] = "face";
    // Scale first, then shift, the same order as the matrix in modulated(); otherwise the face
    // object would drift off the face in the picture.
    const cv::Rect2f box(kFaceBox.x * scale + shift.x, kFaceBox.y * scale + shift.y,
                         kFaceBox.width * scale, kFaceBox.height * scale);
    // Fractions are taken of the picture actually sent. At scale 0.4375 the left edge is 76.5625
    // of 224 pixels, the same 0.342 as 175 of 512.
    f["bbox"] = numbers({box.x / picture.cols, box.y / picture.rows, box.br().x / picture.cols,
                         box.br().y / picture.rows});
    for (int k = 0; k < 5; ++k) {
      const cv::Point2f p = face_test::kPhotos[0].points[k] * scale + shift;
      f["keypoints"][kNames[k]]["proj"] = numbers({p.x / picture.cols, p.y / picture.rows});
    }
    return f;
  }

  // The photo with the skin's channel `channel` raised by round(a * p),
  // and channel `other` raised by round(b * q) when given.
  cv::Mat modulated(double a, double p, int channel, int other, double b, double q,
                    cv::Point2f shift, float scale) const {
    // A deep copy, since a plain Mat copy shares its pixels and the added colour would pile up in
    // photo_ from frame to frame.
    cv::Mat frame = photo_.clone();
    cv::Mat skin = cv::Mat::zeros(photo_.size(), CV_8UC1);
    cv::ellipse(skin, kSkin, cv::Scalar(255), cv::FILLED);
    // The step is a whole number of grey levels: a = 6 gives 6 where the wave is 1 and 0 where it
    // is 0.
    const int delta = static_cast<int>(std::lround(a * p));
    const int other_delta = static_cast<int>(std::lround(b * q));
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) {
        if (!skin.at<unsigned char>(y, x)) continue;
        cv::Vec3b& v = frame.at<cv::Vec3b>(y, x);
        // Clamps at 255: 253 + 6 becomes 255, where a plain byte addition would wrap to 3 and turn
        // the rise into a drop.
        v[channel] = cv::saturate_cast<unsigned char>(v[channel] + delta);
        // A negative index means no second channel and must not reach the pixel access.
        if (other >= 0) v[other] = cv::saturate_cast<unsigned char>(v[other] + other_delta);
      }
    }
    // An unmoved frame skips the warp, so its pixels are exactly the photo's plus the step,
    // without interpolation.
    if (shift != cv::Point2f() || scale != 1.0f) {
      // Maps source to target: x becomes scale * x + shift.x. The output size follows the scale
      // only, so a shift pushes part of the picture out and leaves black behind it.
      const cv::Matx23f m(scale, 0, shift.x, 0, scale, shift.y);
      cv::Mat moved;
      cv::warpAffine(frame, moved, m,
                     cv::Size(static_cast<int>(std::lround(photo_.cols * scale)),
                              static_cast<int>(std::lround(photo_.rows * scale))));
      frame = moved;
    }
    return frame;
  }

  // The defaults describe a run that should pass: 32 frames, all with a face, are above the
  // minimum of 20 and hold four whole periods of 8.
  struct Run {
    int frames = 32;
    double a = 6;
    int period = 8;                            // of the modulation
    std::function<bool(int)> has_face = [](int) { return true; };
    int channel = 1;
    int other = -1;                            // a second modulated channel
    double other_a = 0;
    int other_period = 4;
    float shift_per_frame = 0;                 // pixels
    float scale = 1.0f;
  };

  // The request of a run: frames, faces, a pattern of the modulation's
  // period and "pts" 40, 80, 120, ... ms. The pictures stay in `keep`.
  Context request(const Run& run, std::vector<cv::Mat>& keep) const {
    // Both waves are made for the full run up front and read by frame index; q matters only when a
    // second channel is set.
    const std::vector<double> p = squareWave(run.frames, run.period);
    const std::vector<double> q = squareWave(run.frames, run.other_period);
    Context r;
    r["video_frames"] = Context({});
    for (int t = 0; t < run.frames; ++t) {
      const cv::Point2f shift(run.shift_per_frame * t, 0);
      // The vector may already hold pictures of an earlier request, so the new one is reached by
      // back() and not by t. Growing the vector moves only the Mat headers, while the pixel
      // buffers stay where they are.
      keep.push_back(modulated(run.a, p[t], run.channel, run.other, run.other_a, q[t], shift, run.scale));
      Context frame = vud::testing::pictureData(keep.back());
      // A frame without a face still carries "objects", just with nothing in it.
      frame["objects"] = Context({});
      if (run.has_face(t)) frame["objects"].push_back(face(keep.back(), shift, run.scale));
      r["video_frames"].push_back(std::move(frame));
      r["pts"].push_back(static_cast<std::int64_t>(40 * (t + 1)));
    }
    // Fixed at period 8 whatever run.period says, so that a run can modulate the skin at another
    // rate than the pattern shown.
    r["pattern"] = numbers(squareWave(run.frames, 8));
    return r;
  }

  // Copies just the three listed keys from `config`; a test that needs another setting builds its
  // own module. The default Context is not an object and changes nothing.
  Context answer(const Run& run, Context config = Context()) const {
    Context s = settings();
    if (config.isObject()) {
      for (const char* key : {"confidence_threshold", "min_frames_count", "is_copy_frame"}) {
        if (config.contains(key)) s[key] = config[key];
      }
    }
    PatternDetectionModule module(s);
    // The pictures end with this call, so callers read the results of the returned request and not
    // its images.
    std::vector<cv::Mat> keep;
    Context r = request(run, keep);
    module(r);
    return r;
  }

  cv::Mat photo_;
};

TEST_F(PatternDetectionTest, RunOutcomesFromTheAstronautPhoto) {
  const Context live = answer(Run{});
  EXPECT_EQ(live["info"].get<std::string>(), "");
  const double confidence = live["pattern_result"]["confidence"].get<double>();
  EXPECT_TRUE(live["pattern_result"]["value"].get<bool>()) << confidence;
  std::cout << "modulated run confidence " << confidence << "\n";

  // With no amplitude all frames are the same picture: the run is still measured, so "info" stays
  // empty, but the answer is false.
  Run still;
  still.a = 0;
  const Context photo = answer(still);
  EXPECT_EQ(photo["info"].get<std::string>(), "");
  EXPECT_FALSE(photo["pattern_result"]["value"].get<bool>());
  std::cout << "unmodulated run confidence " << photo["pattern_result"]["confidence"].get<double>()
            << "\n";

  // Other spectral lines: modulation of period 4 against a pattern of 8.
  Run other;
  // Over 32 frames the pattern of period 8 has its lines at 4, 12, 20 and 28, and a modulation of
  // period 4 at 8 and 24. Apart from the constant part they share none.
  other.period = 4;
  const Context mismatch = answer(other);
  EXPECT_EQ(mismatch["info"].get<std::string>(), "");
  EXPECT_LT(mismatch["pattern_result"]["confidence"].get<double>(), 0.285);
  EXPECT_FALSE(mismatch["pattern_result"]["value"].get<bool>());

  // A threshold equal to the measure is not exceeded.
  Context own;
  // Works because the same run gives the same double bit for bit, which the exact comparison below
  // also checks.
  own["confidence_threshold"] = confidence;
  const Context same = answer(Run{}, own);
  EXPECT_EQ(same["pattern_result"]["confidence"].get<double>(), confidence);
  EXPECT_FALSE(same["pattern_result"]["value"].get<bool>());
}

TEST_F(PatternDetectionTest, RunsThatCannotBeJudged) {
  struct Case {
    const char* name;
    Run run;
    const char* info;
  };
  Run few;
  // One face short of the default minimum of 20.
  few.frames = 19;
  Run half;
  // Sits on both limits at once: 20 faces are just enough, and 20 empty frames of 40 are a share
  // of exactly 0.5, which is still allowed.
  half.frames = 40;
  half.has_face = [](int t) { return t % 2 == 0; };
  Run over;
  // Odd frames only, so 41 frames hold 20 faces and 21 gaps. The face count still passes, and 21 /
  // 41 = 0.512 exceeds the allowed share.
  over.frames = 41;
  over.has_face = [](int t) { return t % 2 == 1; };
  Run moving;
  // 3 % of the face size (the mean distance of the five points) per frame.
  double size = 0;
  const auto& pts = face_test::kPhotos[0].points;
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) size += cv::norm(pts[i] - pts[j]);
  // Five points make ten pairs, hence the division by 10. A shift of 0.03 of the face size is
  // three times the default move threshold of 0.01.
  moving.shift_per_frame = static_cast<float>(0.03 * size / 10);
  // Faceless frames at both ends and inside a slow move: filled from the
  // face frames around them, the track stays smooth (points at (0, 0)
  // would jump).
  Run gaps;
  gaps.frames = 40;
  // Leaves 24 faces and 16 empty frames, a share of 0.4, so both count limits pass and only the
  // movement check could reject the run.
  gaps.has_face = [](int t) { return t >= 2 && t <= 37 && t % 3 != 1; };
  // Half the move threshold, so the true motion passes and only a jump in the filled frames could
  // push the mean over it.
  gaps.shift_per_frame = static_cast<float>(0.005 * size / 10);
  const Case cases[] = {{"19 faces", few, "FEW_FRAMES_WITH_FACE"},
                        {"gaps", gaps, ""},
                        {"40 frames, 20 faces", half, ""},
                        {"41 frames, 20 faces", over, "MANY_EMPTY_FRAMES"},
                        {"moving", moving, "STRONG_FACE_MOVEMENT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context r = answer(c.run);
    EXPECT_EQ(r["info"].get<std::string>(), c.info);
    if (std::string(c.info).empty()) continue;
    EXPECT_EQ(r["pattern_result"]["confidence"].get<double>(), 0.0);
    EXPECT_FALSE(r["pattern_result"]["value"].get<bool>());
  }

  PatternDetectionModule module(settings());
  // This request has no "video_frames" at all; the module is expected to answer it and to leave an
  // empty list under that key.
  Context empty;
  empty["pattern"] = numbers({1, 0});
  module(empty);
  EXPECT_EQ(empty["info"].get<std::string>(), "FEW_FRAMES_WITH_FACE");
  EXPECT_EQ(empty["pattern_result"]["confidence"].get<double>(), 0.0);
  EXPECT_FALSE(empty["pattern_result"]["value"].get<bool>());
  ASSERT_TRUE(empty.contains("video_frames"));
  EXPECT_EQ(empty["video_frames"].size(), 0u);

  // Nothing to measure even when the settings allow a faceless run.
  Context lax = settings();
  // Zero faces satisfy a minimum of 0, and an empty share of 1.0 does not exceed 1.0, so neither
  // limit stops this run. The module must still refuse it.
  lax["min_frames_count"] = std::int64_t{0};
  lax["max_allowed_empty_frames"] = 1.0;
  PatternDetectionModule lenient(lax);
  Run none;
  none.frames = 4;
  none.has_face = [](int) { return false; };
  std::vector<cv::Mat> keep;
  Context faceless = request(none, keep);
  lenient(faceless);
  EXPECT_EQ(faceless["info"].get<std::string>(), "FEW_FRAMES_WITH_FACE");
}

TEST_F(PatternDetectionTest, ColourWeightsReplaceOnlyTheChannelsGiven) {
  // Blue carries the pattern, green ten times as much of other spectral
  // lines: equal weights hide the pattern, a large blue weight alone
  // brings it back.
  Run run;
  // OpenCV keeps pixels as blue, green, red, so channel 0 is blue and channel 1 is green.
  run.channel = 0;
  run.a = 3;
  run.other = 1;
  run.other_a = 30;
  PatternDetectionModule module(settings());
  std::vector<cv::Mat> keep;
  Context equal = request(run, keep);
  module(equal);
  // Built anew because the module writes its results into the request; the pictures are the same,
  // so only the weights differ.
  Context blue = request(run, keep);
  // One element replaces the blue weight and leaves the others at 0.33. The weighted steps were
  // 0.99 for blue against 9.9 for green; they become 90 against 9.9.
  blue["color_value"] = numbers({30.0});
  module(blue);
  EXPECT_LT(equal["pattern_result"]["confidence"].get<double>(), 0.285);
  EXPECT_TRUE(blue["pattern_result"]["value"].get<bool>())
      << blue["pattern_result"]["confidence"].get<double>();
  // Elements past the third are ignored.
  Context four = request(run, keep);
  // The second and third weights repeat the defaults, so this must equal the one-element request
  // exactly unless the fourth is used.
  four["color_value"] = numbers({30.0, 0.33, 0.33, 100.0});
  module(four);
  EXPECT_EQ(four["pattern_result"]["confidence"].get<double>(),
            blue["pattern_result"]["confidence"].get<double>());
}

TEST_F(PatternDetectionTest, FramesOfTheWorkingSizeAreNotWrittenWithoutCopies) {
  Run run;
  // The photo is 512 pixels wide and high, and 512 * 0.4375 gives 224.
  run.scale = 224.0f / 512.0f;
  Context viewed = settings();
  PatternDetectionModule views(viewed);
  Context copying = settings();
  copying["is_copy_frame"] = true;
  PatternDetectionModule copies(copying);
  std::vector<cv::Mat> keep;
  Context a = request(run, keep);
  ASSERT_EQ(keep.front().size(), cv::Size(224, 224));
  std::vector<cv::Mat> before;
  // Cloned, because a shared Mat would change along with the frame and the comparison below could
  // not fail.
  for (const cv::Mat& m : keep) before.push_back(m.clone());
  views(a);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const cv::Mat now = vud::data::bsmToCvMat(a["video_frames"][static_cast<long>(i)]["image"], false);
    // The norm is the largest difference of any byte, so 0 means that not one of them changed.
    EXPECT_EQ(cv::norm(now, before[i], cv::NORM_INF), 0.0) << i;
  }
  // A separate set of pictures, so the copying module starts from pixels the first one never had.
  std::vector<cv::Mat> keep2;
  Context b = request(run, keep2);
  copies(b);
  EXPECT_EQ(a["pattern_result"]["confidence"].get<double>(),
            b["pattern_result"]["confidence"].get<double>());
  EXPECT_EQ(a["info"].get<std::string>(), b["info"].get<std::string>());
}

TEST_F(PatternDetectionTest, MalformedRequestsFailWithTheStartingResultWritten) {
  PatternDetectionModule module(settings());
  std::vector<cv::Mat> keep;
  Run run;
  // Three faces are too few to be judged, yet a broken frame throws and leaves "info" empty:
  // frames are read before they are counted.
  run.frames = 3;
  Context no_image = request(run, keep);
  no_image["video_frames"][1].erase("image");
  EXPECT_THROW(module(no_image), std::out_of_range);
  EXPECT_EQ(no_image["pattern_result"]["confidence"].get<double>(), 0.0);
  EXPECT_FALSE(no_image["pattern_result"]["value"].get<bool>());
  // After an exception an empty "info" is only the starting value and does not mean that the run
  // was measured.
  EXPECT_EQ(no_image["info"].get<std::string>(), "");

  Context no_keypoints = request(run, keep);
  no_keypoints["video_frames"][2]["objects"][0].erase("keypoints");
  EXPECT_THROW(module(no_keypoints), std::runtime_error);
  EXPECT_EQ(no_keypoints["info"].get<std::string>(), "");
}

TEST_F(PatternDetectionTest, SettingsAreReadOnlyWhenPresentAndOfTheirExactKind) {
  struct Case {
    const char* key;
    Context value;
    bool fails;
  };
  // The failing values are near misses, numbers of a neighbouring kind: int for double or int64,
  // float for double, int for bool. A silent conversion would let them pass.
  const Case cases[] = {{"confidence_threshold", Context(1), true},
                        {"confidence_threshold", Context(0.5), false},
                        {"max_allowed_empty_frames", Context(std::int64_t{1}), true},
                        {"move_threshold", Context(1.0f), true},
                        {"min_frames_count", Context(20), true},
                        {"min_frames_count", Context(std::int64_t{20}), false},
                        {"is_copy_frame", Context(1), true},
                        {"is_copy_frame", Context(true), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Context s = settings();
    s[c.key] = c.value;
    std::string error;
    try {
      PatternDetectionModule module(s);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // rfind from position 0 tests for a prefix. Without an exception the text stays empty, so the
    // comparison gives false, as expected for accepted values.
    EXPECT_EQ(error.rfind("Context type mismatch: ", 0) == 0, c.fails) << error;
  }
  // The network path has no default: leaving it out gives out_of_range, which is a logic_error and
  // so differs from a kind mismatch.
  EXPECT_THROW(PatternDetectionModule(Context{{"confidence_threshold", 0.5}}), std::out_of_range);
}

TEST_F(PatternDetectionTest, MaskCoversTheSkinOfThePlacedMesh) {
  // The mesh network's points on a 224 x 224 image: the placed layout.
  Context fit = vud::testing::pictureData(cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(100)));
  Context runtime;
  runtime["model_path"] = meshModel();
  FitterModule fitter(runtime);
  fitter(fit);
  // A reference into `fit`, which therefore has to outlive all uses of the points below.
  Context& points = fit["objects"][0]["keypoints"]["points"];
  // Stops here on a shorter list, since the loops and the triangle table index points up to 467.
  ASSERT_EQ(points.size(), 468u);
  // The pixels are left unset, as the mask is to follow from the image size and the points alone.
  cv::Mat image(224, 224, CV_8UC3);
  const cv::Mat mask = PatternDetectionModule::createRegionMasks(image, points);

  std::vector<std::vector<cv::Point>> loops;
  for (const auto& loop : kLoops) {
    std::vector<cv::Point> polygon;
    for (int i : loop) {
      const Context& proj = points[i]["proj"];
      // Narrowed to float and then cut to a whole pixel, not rounded. The exact comparison at the
      // end of this test needs the same corners as the module's.
      polygon.emplace_back(static_cast<int>(static_cast<float>(224 * proj[0].get<double>())),
                           static_cast<int>(static_cast<float>(224 * proj[1].get<double>())));
    }
    loops.push_back(polygon);
  }
  cv::Mat expected = cv::Mat::zeros(224, 224, CV_8UC1);
  cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{loops[0]}, cv::Scalar(255));
  // The eyes and lips are cleared after the outer contour is filled; in the other order the fill
  // would cover them again.
  cv::fillPoly(expected, std::vector<std::vector<cv::Point>>(loops.begin() + 1, loops.end()),
               cv::Scalar(0));
  cv::Mat edges = cv::Mat::zeros(224, 224, CV_8UC1);
  // A band three pixels wide along each contour, where filling many triangles and filling one
  // polygon may disagree. It is taken out of the comparison.
  cv::polylines(edges, loops, true, cv::Scalar(255), 3);
  cv::Mat differ;
  cv::compare(mask, expected, differ, cv::CMP_NE);
  differ.setTo(0, edges);
  EXPECT_EQ(cv::countNonZero(differ), 0);
  // At least a quarter of the image, 12544 pixels, so that two empty masks cannot pass as equal.
  EXPECT_GT(cv::countNonZero(mask), 224 * 224 / 4);

  // No points: nothing; fewer points: only the triangles they complete.
  Context none = Context({});
  EXPECT_EQ(cv::countNonZero(PatternDetectionModule::createRegionMasks(image, none)), 0);
  Context first;
  for (long i = 0; i < 300; ++i) first.push_back(points[i]);
  cv::Mat part_expected = cv::Mat::zeros(224, 224, CV_8UC1);
  for (const auto& row : kTable) {
    // A triangle needs all three corners among points 0 to 299: row {229, 230, 23} is drawn, while
    // {200, 428, 199} is dropped for one corner.
    if (row[0] >= 300 || row[1] >= 300 || row[2] >= 300) continue;
    std::vector<cv::Point> corners;
    for (int k = 0; k < 3; ++k) {
      const Context& proj = points[row[k]]["proj"];
      corners.emplace_back(static_cast<int>(static_cast<float>(224 * proj[0].get<double>())),
                           static_cast<int>(static_cast<float>(224 * proj[1].get<double>())));
    }
    cv::fillConvexPoly(part_expected, corners, cv::Scalar(255));
  }
  // No band is left out here, since both sides fill the same triangles from the same corners.
  EXPECT_EQ(cv::norm(PatternDetectionModule::createRegionMasks(image, first), part_expected,
                     cv::NORM_INF),
            0.0);
}

TEST(PatternTriangleTable, ListedRowsStandInTheirPlacesAndEveryPointIsUsed) {
  const int rows = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
  EXPECT_EQ(rows, 854);
  const int leading[][3] = {
      {416, 364, 367}, {200, 428, 199}, {259, 260, 387}, {229, 230, 23}, {57, 202, 212}};
  for (int r = 0; r < 5; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(kTable[r][k], leading[r][k]);
  EXPECT_EQ(kTable[rows - 1][0], 294);
  EXPECT_EQ(kTable[rows - 1][1], 358);
  EXPECT_EQ(kTable[rows - 1][2], 331);
  // With no negative entry, 468 different numbers up to 467 mean that each index from 0 to 467
  // occurs.
  std::set<int> used;
  for (const auto& row : kTable)
    for (int k = 0; k < 3; ++k) used.insert(row[k]);
  EXPECT_EQ(used.size(), 468u);
  EXPECT_EQ(*used.rbegin(), 467);
}

TEST(PatternFaceChoice, NearestBoxCentreFirstOfEqualsAndTheReferenceFollows) {
  const auto faces = [](std::vector<std::vector<double>> boxes) {
    Context objects = Context({});
    for (const auto& b : boxes) {
      Context f;
      f["bbox"] = numbers(b);
      objects.push_back(f);
    }
    return objects;
  };
  Context reference;
  reference["x"] = 0.5;
  reference["y"] = 0.5;
  // Centres (0.2, 0.2), (0.6, 0.6), (0.4, 0.4): the last two equally near.
  const Context three = faces({{0.1, 0.1, 0.3, 0.3}, {0.5, 0.5, 0.7, 0.7}, {0.3, 0.3, 0.5, 0.5}});
  // The first face is 0.3 away on each axis, the other two 0.1, and the tie goes to the lower
  // index.
  EXPECT_EQ(PatternDetectionModule::findFaceAndLandmarks(three, reference), 1);
  EXPECT_DOUBLE_EQ(reference["x"].get<double>(), 0.6);
  EXPECT_DOUBLE_EQ(reference["y"].get<double>(), 0.6);
  // From (0.6, 0.6) the face at (0.7, 0.7) is nearer than (0.4, 0.4).
  const Context two = faces({{0.3, 0.3, 0.5, 0.5}, {0.6, 0.6, 0.8, 0.8}});
  // Shows that the moved reference is used: from the old (0.5, 0.5) the face at (0.4, 0.4) would
  // be nearer and the answer would be 0.
  EXPECT_EQ(PatternDetectionModule::findFaceAndLandmarks(two, reference), 1);
  EXPECT_DOUBLE_EQ(reference["x"].get<double>(), 0.7);
}

}  // namespace pattern_detection_test
}  // namespace vud::modules
