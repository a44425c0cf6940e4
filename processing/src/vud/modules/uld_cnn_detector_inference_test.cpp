/*
 * Checks the face detector at three levels: its table of priors as plain arithmetic, its decoding
 * with small networks whose output is known beforehand, and its results with real networks on
 * pictures. The usual path is that a settings tree names the model, frame() wraps a picture in a
 * data tree, the detector call appends to "objects@data", and facesOf() turns the entries into
 * plain corners to compare. Known outputs let the expected boxes be worked out by hand, while the
 * real networks are held to looser limits. The table of model keys outlives a single test, so
 * tests that fill it empty it again.
 */
#include "vud/modules/uld_cnn_detector_inference.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/base64.h"
#include "vud/utils/binary_utils.h"

namespace vud::modules {
namespace uld_detector_test {

using vud::data::context::v2::Context;

Context configFor(const std::string& path) {
  Context settings;
  settings["model_path"] = path;
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

Context testModel(const std::string& name) { return configFor(vud::testing::modelPath(name)); }

Context frame(const cv::Mat& image) {
  Context data;
  vud::data::cvMatToBsm(data["image"], image, true);
  return data;
}

// Corners are fractions of the picture, x of its width and y of its height. A box that reaches
// into the padding lies partly outside 0 to 1.
struct Face {
  float x1, y1, x2, y2, confidence;
};

// Reads through at(), so a missing array, box or score throws and ends the test instead of passing
// for "no face".
std::vector<Face> facesOf(const Context& data) {
  std::vector<Face> faces;
  for (const Context& object : data.at("objects@data")) {
    const Context& box = object.at("bbox");
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions that
    // return void.
    EXPECT_EQ(box.size(), 4u);
    faces.push_back({box[0].get<float>(), box[1].get<float>(), box[2].get<float>(),
                     box[3].get<float>(), object.at("confidence").get<float>()});
  }
  return faces;
}

// The default tolerance covers float rounding only: 1e-5 of a 320 pixel width is 0.0032 pixels.
void expectFace(const Face& face, const Face& expected, double tolerance = 1e-5) {
  EXPECT_NEAR(face.x1, expected.x1, tolerance);
  EXPECT_NEAR(face.y1, expected.y1, tolerance);
  EXPECT_NEAR(face.x2, expected.x2, tolerance);
  EXPECT_NEAR(face.y2, expected.y2, tolerance);
  EXPECT_NEAR(face.confidence, expected.confidence, tolerance);
}

// A prior is centre x, centre y, width and height, as fractions of the input. Cells run row by
// row, with all sizes of a cell side by side. For 320 x 240 the maps give 40 * 30 * 3 = 3600, 20 *
// 15 * 2 = 600, 10 * 8 * 2 = 160 and 5 * 4 * 3 = 60 priors, 4420 in all. Index 4268 is thus 68
// past the first two maps: cell 34 of map 2, which is row 3, column 4, with centre x 4.5 * 32 /
// 320 = 0.45.
TEST(UldPriors, CountsOrderAndStrides) {
  struct Case {
    int width, height;
    std::size_t count;
    std::size_t index;
    UldPrior prior;
  };
  const float h240 = 1.0f / 240;
  const std::vector<Case> cases = {
      {320, 240, 4420, 0, {0.5f / 40, 0.5f / 30, 10.0f / 320, 10 * h240}},
      {320, 240, 4420, 2, {0.5f / 40, 0.5f / 30, 24.0f / 320, 24 * h240}},
      {320, 240, 4420, 3, {1.5f / 40, 0.5f / 30, 10.0f / 320, 10 * h240}},    // next column
      {320, 240, 4420, 120, {0.5f / 40, 1.5f / 30, 10.0f / 320, 10 * h240}},  // next row
      {320, 240, 4420, 3600, {0.5f / 20, 0.5f / 15, 32.0f / 320, 32 * h240}},
      // Map 2 is 10 x 8 cells of 32 x 30 pixels.
      {320, 240, 4420, 4268, {0.45f, 3.5f / 8, 64.0f / 320, 64 * h240}},
      {320, 240, 4420, 4360, {0.1f, 0.125f, 0.4f, 128 * h240}},
      {320, 240, 4420, 4419, {0.9f, 0.875f, 0.8f, 1.0f}},  // 256 / 240 clamped
      {640, 480, 17640, 0, {0.5f / 80, 0.5f / 60, 10.0f / 640, 10.0f / 480}},
      {640, 480, 17640, 17639, {0.95f, 7.5f / 8, 0.4f, 256.0f / 480}},
      {1280, 960, 70500, 70499, {19.5f / 20, 14.5f / 15, 0.2f, 256.0f / 960}},
      // The 320 row for a square input: map 0 keeps 30 rows, at (row + 0.5) / 40.
      {320, 320, 4420, 3597, {39.5f / 40, 29.5f / 40, 10.0f / 320, 10.0f / 320}},
      {320, 320, 4420, 4419, {0.9f, 3.5f * 60 / 320, 0.8f, 0.8f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " #" +
                 std::to_string(c.index));
    const std::vector<UldPrior> priors = uldPriors(c.width, c.height);
    // Fatal, since the next line indexes the vector and a shorter one would be read past its end.
    ASSERT_EQ(priors.size(), c.count);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(priors[c.index][k], c.prior[k], 1e-6) << k;
  }
  const auto square = uldPriors(320, 320);
  // Only map 0, the first 3600 priors, is searched, and for the largest centre y, as y grows
  // downwards. Its last row is 29, so the result is 29.5 / 40 = 0.7375.
  const float lowest =
      std::max_element(square.begin(), square.begin() + 3600,
                       [](const UldPrior& a, const UldPrior& b) { return a[1] < b[1]; })
          ->at(1);
  EXPECT_NEAR(lowest, 0.7375f, 1e-6);  // the upper three quarters only
  // A width of 400 has no row in the table. The lookup fails with an exception instead of falling
  // back to a neighbouring size.
  vud::testing::expectThrowText<std::out_of_range>([] { uldPriors(400, 300); }, "map::at");
}

TEST(UldCNNDetectorInference, BuildsItsPriorsFromTheModelInput) {
  UldCNNDetectorInference square(testModel("uld_const_square.onnx"));
  EXPECT_EQ(square.inputWidth(), 320);
  EXPECT_EQ(square.inputHeight(), 320);
  EXPECT_EQ(square.priors(), uldPriors(320, 320));
  // The size comes from the model, so an unsupported one already shows in the constructor and no
  // detector without priors can exist.
  vud::testing::expectThrowText<std::out_of_range>(
      [] { UldCNNDetectorInference wide(testModel("uld_const_wide.onnx")); }, "map::at");
}

// uld_const_face: prior 4268 with score 0.9 and offsets (1, -1, 0.5, 0), and
// prior 100 with a score of exactly the default threshold 0.3.
const Face kDecoded = {0.45f + 0.02f - 0.1f * 1.1051709f, 0.4375f - 0.1f * 64 / 240 - 32.0f / 240,
                       0.45f + 0.02f + 0.1f * 1.1051709f, 0.4375f - 0.1f * 64 / 240 + 32.0f / 240,
                       0.9f};

TEST(UldCNNDetectorInference, DecodesAnImageOfTheInputSizeUnchanged) {
  UldCNNDetectorInference detector(testModel("uld_const_face.onnx"));
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(10, 200, 30));
  Context data = frame(image);
  // An entry from an earlier step has to survive: the detector appends to the array and does not
  // replace it.
  data["objects@data"].push_back(Context{{"earlier", 1}});
  const Context before = data;
  detector(data);

  const UldCNNDetectorInference::Letterbox& box = detector.letterbox();
  // With no scaling and no padding the letterbox is the whole input, so decoded fractions are
  // already fractions of the picture.
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.width, 320);
  EXPECT_EQ(box.height, 240);
  const cv::Mat after = vud::data::bsmToCvMat(data["image"], false);
  EXPECT_EQ(cv::norm(after, image, cv::NORM_INF), 0.0);
  // Shared pointers compare by address, so equality means the very same pixel buffer, not merely
  // equal pixels.
  EXPECT_EQ(data["image"]["blob"].get<std::shared_ptr<unsigned char>>(),
            before["image"]["blob"].get<std::shared_ptr<unsigned char>>());  // moved, not copied
  EXPECT_EQ(data["image"]["shape"], before["image"]["shape"]);
  EXPECT_EQ(data.findMember("objects@input"), nullptr);
  ASSERT_EQ(data["objects@data"].size(), 2u);
  EXPECT_EQ(data["objects@data"][0], before["objects@data"][0]);
  // The earlier entry has no "bbox", and facesOf() would throw on it.
  data["objects@data"].erase(data["objects@data"].begin());
  const std::vector<Face> faces = facesOf(data);
  // The comparison is strict and has to be made in float: 0.3 as a float is about 0.300000012,
  // which is above 0.3 as a double and would let the row in.
  ASSERT_EQ(faces.size(), 1u);  // the row at exactly 0.3 is not a face
  // Offsets of the centre are scaled by 0.1 and the prior's size, those of the size by 0.2 inside
  // an exponential. Centre x is 0.45 + 1 * 0.1 * 0.2 = 0.47 and the width 0.2 * exp(0.5 * 0.2),
  // about 0.221, so x runs from about 0.359 to 0.581. Centre y is 0.4375 - 0.1 * 64 / 240, about
  // 0.411, and the height stays 64 / 240, so y runs from about 0.278 to 0.544.
  expectFace(faces[0], kDecoded);
}

TEST(UldCNNDetectorInference, ReadsItsKeyBlockFromTheTable) {
  model_keys::Block block{};
  // The .block model is read with exactly these bytes, so formula and model file must change
  // together. The remainder keeps each value in a byte: i = 7 gives 270, stored as 14.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
  long size = 0;
  const unsigned char* data = nullptr;
  UldCNNDetectorInference::getEncriptionKey(size, data, 5);
  EXPECT_EQ(size, 0);  // an empty table: models load unenciphered
  // Without a key the enciphered bytes reach the loader as they are and cannot be read as a model.
  EXPECT_THROW(UldCNNDetectorInference(testModel("uld_const_face.onnx.block")), std::exception);

  model_keys::setBlock("uld_cnn_detector", block);
  UldCNNDetectorInference::getEncriptionKey(size, data, 5);
  EXPECT_EQ(size, 128);
  UldCNNDetectorInference keyed(testModel("uld_const_face.onnx.block"));
  // Emptied before the detector runs: the key is needed only while the model loads. It also leaves
  // the table empty for the tests that follow.
  model_keys::clear();
  Context frameData = frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(1)));
  keyed(frameData);
  const std::vector<Face> faces = facesOf(frameData);
  ASSERT_EQ(faces.size(), 1u);
  expectFace(faces[0], kDecoded);
}

// Reaches "no face" in two ways: a network that finds none, and a face whose score of 0.9 does not
// exceed a threshold of 0.9.
TEST(UldCNNDetectorInference, NoFaceLeavesAnEmptyArray) {
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(128));
  for (const auto& [model, threshold] : std::vector<std::pair<std::string, double>>{
           {"uld_const_none.onnx", 0.3}, {"uld_const_face.onnx", 0.9}}) {
    SCOPED_TRACE(model);
    Context config = testModel(model);
    config["coarse_confidence_threshold"] = threshold;  // a double, read converted
    UldCNNDetectorInference detector(config);
    Context data = frame(image);
    detector(data);
    // Looked up with findMember first, because operator[] on a tree that can be changed creates a
    // missing member and would hide its absence.
    ASSERT_NE(data.findMember("objects@data"), nullptr);
    EXPECT_TRUE(data["objects@data"].isArray());
    EXPECT_EQ(data["objects@data"].size(), 0u);
  }
}

TEST(UldCNNDetectorInference, MapsLetterboxedBoxesBackToTheImage) {
  // uld_const_edge: a point at (0.1, 0.125) of the input and a box from the
  // input's top-left corner to (0.4, 0.525).
  UldCNNDetectorInference detector(testModel("uld_const_edge.onnx"));
  // The scale is 320 / 1920 = 1 / 6, so the picture takes 320 x 180 of the input. The 60 rows left
  // over are split into 30 above and 30 below.
  cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar::all(255));
  Context data = frame(image);
  detector(data);
  EXPECT_EQ(detector.letterbox().top, 30);
  EXPECT_EQ(detector.letterbox().left, 0);
  EXPECT_EQ(detector.letterbox().width, 320);
  EXPECT_EQ(detector.letterbox().height, 180);
  const std::vector<Face> faces = facesOf(data);
  ASSERT_EQ(faces.size(), 2u);
  // In pixels of the input y is 0.125 * 240 = 30, exactly the first row of the picture, hence (30
  // - 30) / 180 = 0. There is no padding across, so x stays 0.1.
  expectFace(faces[0], {0.1f, 0.0f, 0.1f, 0.0f, 0.9f});
  // The top is (0 - 30) / 180, about -0.167, and the bottom (0.525 * 240 - 30) / 180 = 96 / 180,
  // about 0.533. Boxes are not clamped to the picture.
  expectFace(faces[1], {0.0f, -0.125f * 240 / 180, 0.4f, (0.525f - 0.125f) * 240 / 180, 0.8f});
  EXPECT_LT(faces[1].y1, 0.0f);

  // 61 rows of padding: 30 above, 31 below.
  cv::Mat strip(179, 320, CV_8UC3, cv::Scalar::all(255));
  // Replaces the matrix passed in and records the new letterbox in the detector. The width already
  // fits, so the scale is 1 and no interpolation blurs the edge rows checked below.
  detector.resizeWithAspectRatio(strip, 320, 240);
  ASSERT_EQ(strip.rows, 240);
  EXPECT_EQ(detector.letterbox().top, 30);
  EXPECT_EQ(detector.letterbox().height, 179);
  EXPECT_EQ(strip.at<cv::Vec3b>(29, 5)[0], 0);
  EXPECT_EQ(strip.at<cv::Vec3b>(30, 5)[0], 255);
  // The picture fills rows 30 to 30 + 179 - 1 = 208, so row 209 is the first one of the lower
  // padding.
  EXPECT_EQ(strip.at<cv::Vec3b>(208, 5)[0], 255);
  EXPECT_EQ(strip.at<cv::Vec3b>(209, 5)[0], 0);

  // Padding across.
  cv::Mat tall(480, 320, CV_8UC3, cv::Scalar::all(255));
  // The height limits the scale to 240 / 480 = 0.5. The picture becomes 160 wide, which leaves
  // (320 - 160) / 2 = 80 columns on the left.
  detector.resizeWithAspectRatio(tall, 320, 240);
  EXPECT_EQ(detector.letterbox().left, 80);
  EXPECT_EQ(detector.letterbox().width, 160);

  // A picture of the input's size is read in place: no copy of a frame.
  const cv::Mat exact(240, 320, CV_8UC3, cv::Scalar::all(255));
  // Copying a cv::Mat shares its pixels, so an unchanged data pointer afterwards proves that no
  // new buffer was made.
  cv::Mat input = exact;
  detector.resizeWithAspectRatio(input, 320, 240);
  EXPECT_EQ(input.data, exact.data);
  // The values of the previous picture, left 80 and width 160, must not survive when no resizing
  // is needed.
  EXPECT_EQ(detector.letterbox().left, 0);
  EXPECT_EQ(detector.letterbox().top, 0);
  EXPECT_EQ(detector.letterbox().width, 320);
  EXPECT_EQ(detector.letterbox().height, 240);
  // Its input is (pixel - 127) / 128 in the picture's own channel order,
  // and the picture is left as it was.
  cv::Mat picture(240, 320, CV_8UC3);
  cv::randu(picture, 0, 256);
  // A clone has its own pixels. A plain copy would change along with the picture and the last
  // check could never fail.
  const cv::Mat kept = picture.clone();
  Context work;
  vud::data::cvMatToBsm(work["image"], picture, false);
  detector.preprocess(work);
  // The shared pointer must stay in scope, as the matrix built on it below does not own the
  // memory.
  const auto tensor = work["objects@input"][0]["input_ptr"].get<std::shared_ptr<unsigned char>>();
  cv::Mat want;
  kept.convertTo(want, CV_32F, 1.0 / 128, -127.0 / 128);
  // An exact comparison is possible because dividing by 128 loses nothing in a float: 0 becomes
  // -0.9921875, 127 becomes 0 and 255 becomes 1. The tensor is read with interleaved channels, as
  // in the picture.
  EXPECT_EQ(cv::norm(cv::Mat(240, 320, CV_32FC3, tensor.get()), want, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(picture, kept, cv::NORM_INF), 0.0);
}

TEST(UldCNNDetectorInference, RefusesWhatItCannotRead) {
  UldCNNDetectorInference colour(testModel("uld_const_face.onnx"));
  UldCNNDetectorInference grey(testModel("uld_const_grey.onnx"));
  UldCNNDetectorInference shortRows(testModel("uld_const_short.onnx"));
  const cv::Mat bgr(50, 60, CV_8UC3, cv::Scalar::all(9));
  const cv::Mat single(50, 60, CV_8UC1, cv::Scalar::all(9));
  struct Case {
    const char* name;
    // A reference, so several cases can share one loaded network. The detectors are declared first
    // and outlive the cases.
    UldCNNDetectorInference& detector;
    Context data;
    std::string text;
  };
  Context notArray = frame(bgr);
  notArray["objects@data"] = 5;
  Context emptyImage = frame(bgr);
  // The last entry of a shape is the channel count. A single entry leaves no rows or columns, and
  // the four entries of the next case leave one dimension too many.
  emptyImage["image"]["shape"] = Context{3L};
  Context cube = frame(bgr);
  cube["image"]["shape"] = Context{5L, 6L, 10L, 3L};
  std::vector<Case> cases = {
      {"three channels into one", grey, frame(bgr),
       "ULD face detector: the image has 3 channels, the network takes 1"},
      {"one channel into three", colour, frame(single),
       "ULD face detector: the image has 1 channels, the network takes 3"},
      {"output of 5 per prior", shortRows, frame(bgr),
       "ULD face detector: the network output must hold 6 floats for each of its 4420 priors"},
      {"objects@data not an array", colour, notArray,
       "reserve() is not applicable for the called Context"},
      {"no image", colour, Context{{"frame", 1}}, "map::at: no member \"image\""},
      {"empty image", colour, emptyImage, "ULD face detector: the image is empty"},
      {"three dimensions", colour, cube,
       "ULD face detector: the image must have rows and columns only"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.detector(c.data);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      } else {
        ADD_FAILURE() << e.what();
      }
    }
    // The caller gets its tree back, without the work key.
    EXPECT_FALSE(c.data.empty());
    // The tensor is stored in the caller's tree while the detector works, so it has to be taken
    // out on the failing paths too.
    EXPECT_EQ(c.data.findMember("objects@input"), nullptr);
  }
  Context data = frame(single);
  // This detector has already thrown in the loop above, so a refused picture must not spoil the
  // next call.
  grey(data);
  EXPECT_EQ(facesOf(data).size(), 1u);
}

// Loads a new detector on each call, so no result depends on an earlier picture.
std::vector<Face> detect(const std::string& model, const std::string& picture,
                         double threshold = 0.3) {
  Context config = configFor(vud::testing::uldModelPath(model));
  config["coarse_confidence_threshold"] = threshold;
  UldCNNDetectorInference detector(config);
  const cv::Mat image = cv::imread(vud::testing::uldModelPath(picture), cv::IMREAD_COLOR);
  // imread reports a missing file by an empty matrix, not by an exception, so the file is named
  // here.
  EXPECT_FALSE(image.empty()) << picture;
  Context data = frame(image);
  detector(data);
  return facesOf(data);
}

float iou(const Face& a, const Face& b) {
  return vud::utils::uld::overlap(vud::utils::uld::BBox(a.x1, a.y1, a.x2, a.y2),
                                  vud::utils::uld::BBox(b.x1, b.y1, b.x2, b.y2));
}

// The faces above 0.7, best first.
std::vector<Face> confident(std::vector<Face> faces) {
  // remove_if only moves the kept faces to the front, and erase cuts off the rest. A score of
  // exactly 0.7 is dropped.
  faces.erase(std::remove_if(faces.begin(), faces.end(),
                             [](const Face& f) { return f.confidence <= 0.7f; }),
              faces.end());
  std::sort(faces.begin(), faces.end(),
            [](const Face& a, const Face& b) { return a.confidence > b.confidence; });
  return faces;
}

TEST(UldRealNetwork, FindsTheAstronautsFaceAtEverySize) {
  const std::vector<Face> small = confident(detect("uld_320x240.onnx", "astronaut.png"));
  // Fatal, because the reference below needs an element. This face is also the yardstick for the
  // larger networks.
  ASSERT_EQ(small.size(), 1u);
  const Face& face = small[0];
  // Pixels of the 512 x 512 picture.
  EXPECT_NEAR(face.x1 * 512, 179, 5);
  EXPECT_NEAR(face.y1 * 512, 63, 5);
  EXPECT_NEAR(face.x2 * 512, 270, 5);
  EXPECT_NEAR(face.y2 * 512, 174, 5);
  for (const char* model : {"uld_640x480.onnx", "uld_1280x960.onnx"}) {
    SCOPED_TRACE(model);
    const std::vector<Face> faces = confident(detect(model, "astronaut.png"));
    ASSERT_EQ(faces.size(), 1u);
    // The networks differ and do not agree to the pixel, so only a large common area is asked for.
    // Fractions of one picture make their boxes comparable.
    EXPECT_GT(iou(faces[0], face), 0.7f);
  }
}

TEST(UldRealNetwork, FindsNoFaceOnTheCat) {
  for (const char* model : {"uld_320x240.onnx", "uld_640x480.onnx", "uld_1280x960.onnx"}) {
    SCOPED_TRACE(model);
    // Weak finds between the detection threshold of 0.3 and 0.7 are tolerated here.
    EXPECT_EQ(confident(detect(model, "chelsea.png")).size(), 0u);
  }
}

TEST(UldRealNetwork, RepeatedCallsGiveTheSameFaces) {
  // The detector keeps its buffers between calls; pictures of other sizes
  // in between must leave nothing behind.
  UldCNNDetectorInference detector(configFor(vud::testing::uldModelPath("uld_640x480.onnx")));
  const cv::Mat astronaut =
      cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  const cv::Mat cat = cv::imread(vud::testing::uldModelPath("chelsea.png"), cv::IMREAD_COLOR);
  std::vector<Context> results;
  for (const cv::Mat* image : {&astronaut, &cat, &astronaut}) {
    Context data = frame(*image);
    detector(data);
    results.push_back(data["objects@data"]);
  }
  // Without this, two empty arrays would satisfy the equality below.
  EXPECT_GT(results[0].size(), 0u);
  EXPECT_EQ(results[2], results[0]);
  // Shows that the result follows the picture and is not simply left over from the first call.
  EXPECT_NE(results[1], results[0]);
}

TEST(UldRealNetwork, EncipheredModelGivesTheSameFaces) {
  model_keys::Block key{};
  // The cast keeps the low eight bits: i = 3 gives 280, stored as 24.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 91 + 7);
  vud::testing::TempDir dir;
  // RC4 is its own inverse: reading the plain file through the decipherer
  // enciphers it.
  const std::string plain = vud::testing::uldModelPath("uld_320x240.onnx");
  const std::vector<char> bytes = vud::testing::readBytes(plain);
  {
    std::ifstream in(plain, std::ios::binary);
    vud::utils::binary_utils::bifstream cipher(in, key.size(), key.data(), key.size());
    std::vector<char> enciphered(bytes.size());
    cipher.read(enciphered.data(), static_cast<std::int64_t>(enciphered.size()));
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a detector opens it. The key file below relies on the same.
    std::ofstream(dir.file("uld.enc"), std::ios::binary)
        .write(enciphered.data(), static_cast<std::streamsize>(enciphered.size()));
  }
  std::ofstream(dir.file("keys.json"))
      << "{\"uld_cnn_detector\": \"" << vud::utils::base64_encode(key.data(), key.size(), false)
      << "\"}\n";

  const cv::Mat image = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  // Builds the detector inside, since the key is taken when the model is loaded.
  const auto run = [&](const std::string& path) {
    UldCNNDetectorInference detector(configFor(path));
    Context data = frame(image);
    detector(data);
    return data["objects@data"];
  };
  // Has to come before the key file is loaded: it proves that the file really is enciphered.
  EXPECT_THROW(run(dir.file("uld.enc")), std::exception);
  model_keys::loadFile(dir.file("keys.json"));
  const Context enciphered = run(dir.file("uld.enc"));
  // The plain file is then read with an empty table, the state in which models load unenciphered.
  model_keys::clear();
  const Context clear = run(plain);
  EXPECT_GT(clear.size(), 0u);
  EXPECT_EQ(enciphered, clear);
}

}  // namespace uld_detector_test
}  // namespace vud::modules
