/*
 * Runs the face quality module on test networks, with frames painted in flat colours so that the
 * expected crop can be told from pixel values and scores. Capturing sits between the module's
 * preprocess and the network: it copies the buffer about to be used and counts the runs. The
 * helpers build context entries by hand, either boxes of doubles or a landmark record placed on
 * the reference layout. The last test instead takes its landmarks from a real fitter and looks for
 * marks drawn on the picture.
 */
#include "vud/modules/total_quality_face_estimation_module.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/fitter_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace total_quality_test {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

// Keeps what the network is given, and counts the runs.
class Capturing : public TotalQualityFaceEstimationModule {
 public:
  explicit Capturing(const std::string& model)
      : TotalQualityFaceEstimationModule(vud::testing::plainModelSettings(model)) {}

  // The copy has to be made here, between filling the buffer and running the network, because
  // "objects@input" is gone from the context once a call has finished.
  void preprocess(Context& ctx) override {
    TotalQualityFaceEstimationModule::preprocess(ctx);
    const auto& shape = server().getInputShapes().at(0);
    channels = static_cast<int>(shape[1]);
    rows = static_cast<int>(shape[2]);
    cols = static_cast<int>(shape[3]);
    input.resize(static_cast<std::size_t>(channels) * rows * cols);
    const auto& ptr = ctx["objects@input"][0]["input_ptr"].get<std::shared_ptr<unsigned char>>();
    std::memcpy(input.data(), ptr.get(), input.size() * sizeof(float));
    ++runs;
  }

  // A view into input, not a copy: the next run overwrites what it shows, and it must not outlive
  // this object.
  cv::Mat plane(int j) const {
    return cv::Mat(rows, cols, CV_32F, const_cast<float*>(input.data()) + j * rows * cols);
  }

  // Planes of the latest run, one after another, channels * rows * cols floats in all.
  std::vector<float> input;
  int channels = 0, rows = 0, cols = 0, runs = 0;
};

// Pushing double values matters: the module reads boxes with get<double>(), which refuses an entry
// stored as float.
Context doubles(std::initializer_list<double> values) {
  Context list({});
  for (double v : values) list.push_back(v);
  return list;
}

// An "fda" landmark record whose five alignment points lie on the reference
// layout of a 112 square shifted by `at` (other points at the nose).
Context referenceFace(cv::Point2f at, const cv::Size& frame) {
  const cv::Point2f reference[] = {
      {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  // index[i] is the slot that reference[i] fills, so slot 7 receives (38.3, 51.7) and slot 14 the
  // nose.
  const int index[] = {7, 10, 14, 17, 19};
  std::vector<cv::Point2f> points(21, reference[2] + at);
  for (int i = 0; i < 5; ++i) points[static_cast<std::size_t>(index[i])] = reference[i] + at;
  Context list({});
  for (const cv::Point2f& p : points) {
    // Landmarks are stored as fractions of the frame. With a shift of (100, 60) in a 400 x 300
    // frame, the first reference point becomes (138.3 / 400, 111.7 / 300), about (0.346, 0.372).
    list.push_back(Context{{"proj", doubles({static_cast<double>(p.x) / frame.width,
                                             static_cast<double>(p.y) / frame.height})}});
  }
  return Context{{"points", list}, {"fitter_type", "fda"}};
}

TEST(TotalQuality, KeyPointsDecideTheCropInRawPixelValues) {
  // A 96 x 112 patch of 200 at (100, 60) in a frame of 30, a band of 0
  // right of it: the aligned crop of the 112 x 96 network covers exactly
  // the patch when it is laid out on a square of 112.
  const cv::Size size(400, 300);
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(30));
  frame(cv::Rect(100, 60, 96, 112)).setTo(cv::Scalar::all(200));
  // The layout square spans x from 100 to 212, so its last 16 columns lie on this band. If they
  // were squeezed into the 96-column input, the minimum would drop below 200.
  frame(cv::Rect(196, 60, 40, 112)).setTo(cv::Scalar::all(0));
  Context data = pictureData(frame);
  // A box of floats would throw if it were read as doubles, so a finished call shows that
  // landmarks take precedence over the box.
  Context floatBox({});
  for (float v : {0.0f, 0.0f, 0.1f, 0.1f}) floatBox.push_back(v);
  data["objects"].push_back(Context{{"class", "face"},
                                    {"bbox", floatBox},  // never read
                                    {"keypoints", referenceFace({100, 60}, size)},
                                    {"quality", Context{{"other", 7}}}});
  Capturing quality("quality_112x96.onnx");
  quality(data);
  ASSERT_EQ(quality.runs, 1);
  EXPECT_EQ(quality.rows, 112);
  EXPECT_EQ(quality.cols, 96);
  for (int j = 0; j < 3; ++j) {
    double lo = 0, hi = 0;
    // Minimum and maximum both at 200 mean that every pixel of the plane is 200, with no blending
    // at the patch's edges.
    cv::minMaxLoc(quality.plane(j), &lo, &hi);
    EXPECT_NEAR(lo, 200.0, 0.01) << j;
    EXPECT_NEAR(hi, 200.0, 0.01) << j;
  }
  const Context& scored = data["objects"][0]["quality"];
  EXPECT_NEAR(scored.at("total_score").get<double>(), 200.0, 0.01);
  EXPECT_EQ(scored.at("other").get<int>(), 7);
  // Both entries are working state of the call and must not be left in the caller's context.
  EXPECT_FALSE(data.contains("objects@current_id"));
  EXPECT_FALSE(data.contains("objects@input"));
}

TEST(TotalQuality, BoxCropResizedToTheInputAndOnlyTheFirstValueWritten) {
  // Planes 10, 20, 30; a box of doubles over the left half, which is grey.
  cv::Mat frame(80, 120, CV_8UC3, cv::Scalar(10, 20, 30));
  frame(cv::Rect(0, 0, 60, 80)).setTo(cv::Scalar::all(90));
  Context data = pictureData(frame);
  // 0.5 * 120 = 60, exactly the edge of the grey half, so neither box takes in pixels of the other
  // half.
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", doubles({0, 0, 0.5, 1})}});
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", doubles({0.5, 0, 1, 1})}});
  Capturing quality("quality_64x32.onnx");
  quality(data);
  EXPECT_EQ(quality.runs, 2);
  EXPECT_EQ(quality.rows, 64);
  EXPECT_EQ(quality.cols, 32);
  EXPECT_NEAR(data["objects"][0]["quality"]["total_score"].get<double>(), 90.0, 1e-3);
  // The right half holds 10, 20 and 30 in its planes; with the channel order swapped, plane 0
  // would hold 30 instead of 10.
  EXPECT_NEAR(data["objects"][1]["quality"]["total_score"].get<double>(), 10.0, 1e-3);

  // The same box of 32-bit floats is refused by the tree's strict read.
  Context floats = pictureData(frame);
  Context box({});
  for (float v : {0.0f, 0.0f, 0.5f, 1.0f}) box.push_back(v);
  floats["objects"].push_back(Context{{"class", "face"}, {"bbox", box}});
  // A position of 0 ties the text to the start of the message and leaves the rest of it open.
  EXPECT_EQ(runtimeErrorOf([&] { quality(floats); }).find("Context type mismatch"), 0u);
}

TEST(TotalQuality, FramesWithoutObjectsAndObjectsWithoutClass) {
  Capturing quality("quality_64x32.onnx");
  const cv::Mat frame(40, 40, CV_8UC1, cv::Scalar(50));
  Context empty = pictureData(frame);
  // The key is present but the list is empty, so the loop makes no pass. The frame below lacks the
  // key altogether and takes the whole-frame path.
  empty["objects"] = Context({});
  quality(empty);
  EXPECT_EQ(quality.runs, 0);
  EXPECT_EQ(empty["objects"].size(), 0u);

  const std::string noObject =
      "Error 'Please make sure you are passing a specific object.', error code: 0x833a1c60.";
  Context whole = pictureData(frame);
  EXPECT_EQ(rassertOf([&] { quality(whole); }), std::make_pair(0x833a1c60u, noObject));
  // The count rises from 0 to 1: the network does run on the whole frame, and only postprocess
  // finds that there is no object to score.
  EXPECT_EQ(quality.runs, 1);
  // Looking for the object must not create the list as a side effect.
  EXPECT_FALSE(whole.contains("objects"));

  Context classless = pictureData(frame);
  classless["objects"].push_back(Context{{"bbox", doubles({0, 0, 1, 1})}});
  EXPECT_EQ(rassertOf([&] { quality(classless); }), std::make_pair(0x833a1c60u, noObject));
}

TEST(TotalQuality, ErrorsAndRefusals) {
  const auto face = [](const cv::Mat& frame) {
    Context data = pictureData(frame);
    data["objects"].push_back(Context{{"class", "face"}, {"bbox", doubles({0, 0, 1, 1})}});
    return data;
  };
  TotalQualityFaceEstimationModule quality(vud::testing::plainModelSettings("quality_64x32.onnx"));
  // A 16-bit frame gets through the box crop and stops at the depth check, before any buffer is
  // made.
  Context deep = face(cv::Mat(40, 40, CV_16UC3, cv::Scalar::all(9)));
  EXPECT_EQ(rassertOf([&] { quality(deep); }),
            std::make_pair(0x11113333u, std::string("Assertion failed (only 8U and 32F image "
                                                    "types are suported), error code: 0x11113333.")));
  // The pixels are left unset because the null buffer is refused before anything else is looked
  // at.
  Context none = face(cv::Mat(40, 40, CV_8UC3));
  EXPECT_EQ(rassertOf([&] { quality.postprocess(nullptr, none); }),
            std::make_pair(0x07656a9cu, std::string("Error 'No buffer', error code: 0x07656a9c.")));

  // The constructor checks input dimensions only, so this module can be built; the output's first
  // dimension is checked in getOutputData, after a run.
  TotalQualityFaceEstimationModule batch(vud::testing::plainModelSettings("attr_batch2.onnx"));
  Context two = face(cv::Mat(40, 40, CV_8UC3));
  EXPECT_EQ(rassertOf([&] { batch(two); }),
            std::make_pair(0xcb64809au, std::string("Assertion failed (batch output not supported "
                                                    "yet), error code: 0xcb64809a.")));

  // A network that would read planes the crop cannot fill, and one that
  // gives no value to write.
  EXPECT_EQ(runtimeErrorOf([] {
              TotalQualityFaceEstimationModule m(
                  vud::testing::plainModelSettings("quality_four_planes.onnx"));
            }),
            "the quality network's input [1, 4, 64, 64] is no [1, C, H, W] with C from 1 to 3");
  TotalQualityFaceEstimationModule empty(vud::testing::plainModelSettings("quality_empty.onnx"));
  Context data = face(cv::Mat(40, 40, CV_8UC3));
  EXPECT_EQ(runtimeErrorOf([&] { empty(data); }), "the quality network gives no values");
  // getOutputData throws before postprocess reaches the object, so not even an empty "quality" is
  // left behind.
  EXPECT_FALSE(data["objects"][0].contains("quality"));
}

TEST(TotalQuality, CropAlignedByTheRealMeshPutsTheEyesOnTheReference) {
  if (!std::ifstream(modelPath("facemesh_human.onnx")).good()) {
    GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  }
  cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  // The fractions below are divided by 512, so they hold for this picture size only.
  ASSERT_EQ(picture.size(), cv::Size(512, 512));
  // The face detector's box enlarged to a square, as the fitter's own test.
  const double half = 1.5 * 110 / 2;
  // With half = 82.5 and the centre at (224, 118), the box runs from 141.5 to 306.5 across and
  // from 35.5 to 200.5 down, inside the picture.
  const cv::Point2d centre(179 + 45.0, 63 + 55.0);
  Context data = pictureData(picture);
  data["objects"].push_back(Context{
      {"class", "face"},
      {"bbox", doubles({(centre.x - half) / 512, (centre.y - half) / 512, (centre.x + half) / 512,
                        (centre.y + half) / 512})}});
  FitterModule fitter(vud::testing::plainModelSettings("facemesh_human.onnx"));
  fitter(data);
  // Mark the fitted eyes and find the marks in the network's input: the
  // pixels that differ from the unmarked picture's aligned crop.
  const Context& keypoints = data["objects"][0]["keypoints"];
  const auto named = [&](const char* name) {
    const Context& p = keypoints.at(name).at("proj");
    return cv::Point(cvRound(p[0].get<double>() * 512), cvRound(p[1].get<double>() * 512));
  };
  // Both calls use the landmarks fitted on the unmarked picture, so the two crops are aligned
  // alike and differ by the marks. No "bbox" is needed, since "keypoints" decides the crop.
  const auto networkInput = [&](const cv::Mat& image) {
    Context frame = pictureData(image);
    frame["objects"].push_back(Context{{"class", "face"}, {"keypoints", keypoints}});
    Capturing quality("quality_112.onnx");
    quality(frame);
    std::vector<cv::Mat> planes;
    for (int j = 0; j < 3; ++j) planes.push_back(quality.plane(j).clone());
    cv::Mat merged;
    cv::merge(planes, merged);
    return merged;
  };
  // Has to be taken before the circles, which are drawn into picture itself.
  const cv::Mat plain = networkInput(picture);
  cv::circle(picture, named("left_eye"), 1, cv::Scalar(255, 0, 255), cv::FILLED);
  cv::circle(picture, named("right_eye"), 1, cv::Scalar(255, 0, 255), cv::FILLED);
  const cv::Mat marked = networkInput(picture);
  cv::Mat change;
  // The row of ones adds up the three channels' absolute differences into a single plane.
  cv::transform(cv::abs(marked - plain), change, cv::Matx13f(1, 1, 1));
  // Finds the centre of the changed pixels in one half of the input. For a width of 112, side is
  // 56: a mark at x = 73.5 is found at 17.5 in the right half and shifted back by 56.
  const auto spot = [&](int half) {
    const int side = change.cols / 2;
    const cv::Mat mask = change(cv::Rect(half * side, 0, side, change.rows)) > 100;
    // With the binary flag each changed pixel counts as 1, so m00 is their number and m10 / m00
    // their mean x.
    const cv::Moments m = cv::moments(mask, true);
    EXPECT_GT(m.m00, 0) << half;
    return cv::Point2d(m.m10 / m.m00 + half * side, m.m01 / m.m00);
  };
  // The reference points are given for a side of 112 and scaled to the input; the tolerance of 3
  // stays in input pixels.
  const double scale = change.cols / 112.0;
  EXPECT_LT(cv::norm(spot(0) - cv::Point2d(38.3, 51.7) * scale), 3.0) << spot(0);
  EXPECT_LT(cv::norm(spot(1) - cv::Point2d(73.53, 51.5) * scale), 3.0) << spot(1);
}

}  // namespace total_quality_test
}  // namespace vud::modules
