/*
 * Checks gesture estimation from the crop geometry up to the labels in the call data. The crop is
 * tested as plain arithmetic, while a subclass that records the network input shows which hand was
 * actually looked at. The remaining tests run small models with fixed behaviour to pin down the
 * tie rule and the error raised for each kind of unusable model or call data.
 */
#include "vud/modules/gesture_estimation_module.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/inference/inference_session.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace gesture_estimation_module_test {

using vud::data::context::v2::Context;
using vud::testing::pictureData;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

TEST(GestureEstimationModule, CropSquareAroundTheHand) {
  // A 100 x 50 hand in a 640 x 480 frame: a square of 110 centred on it.
  struct Case {
    const char* where;
    int left, top;
    int x, y, side;
  };
  // At the bottom edge y is 430 + 25 - 55 = 400, which leaves 480 - 400 = 80 rows, so the side
  // shrinks. At the top edge y would be 10 + 25 - 55 = -20 and is moved to 0, while the side stays
  // 110: the square is then no longer centred on the hand.
  const Case cases[] = {
      {"inside", 200, 200, 195, 170, 110},     {"right edge", 540, 200, 535, 170, 105},
      {"bottom edge", 200, 430, 195, 400, 80}, {"left edge", 0, 200, 0, 170, 110},
      {"top edge", 200, 10, 195, 0, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const gesture_detail::CropSquare square =
        gesture_detail::cropSquare(c.left, c.top, 100, 50, 640, 480);
    EXPECT_EQ(square.x, c.x);
    EXPECT_EQ(square.y, c.y);
    EXPECT_EQ(square.side, c.side);
  }
}

// The module with a record of every network input it handed over.
class Probe : public GestureEstimationModule {
 public:
  explicit Probe(const std::string& model) : GestureEstimationModule(plainModelSettings(model)) {}

  void preprocess(Context& work) override {
    // The base method has to run first, because it stores the input that is read next.
    GestureEstimationModule::preprocess(work);
    const auto& input =
        work.at("objects@input").at(0L).at("input_ptr").as<std::shared_ptr<unsigned char>>();
    const auto count = vud::inference::elementCount(server().getInputShapes().at(0));
    const auto* values = reinterpret_cast<const float*>(input.get());
    // Copies the values out, so the record does not depend on how long the call data keeps its
    // buffer.
    inputs.emplace_back(values, values + count);
  }

  std::vector<std::vector<float>> inputs;
};

Context hand(const Context& box) { return Context{{"class", "hand"}, {"bbox", box}}; }

TEST(GestureEstimationModule, LastHandIsClassifiedAndEveryHandGetsItsGesture) {
  // Left half black, right half white: the first hand lies in the black
  // half, the second (corners given reversed) in the white one.
  cv::Mat frame(200, 400, CV_8UC3, cv::Scalar::all(0));
  frame.colRange(200, 400).setTo(cv::Scalar::all(255));
  Context data = pictureData(frame);
  // In pixels this hand spans x 20 to 120 and y 60 to 120. Its square of 110 starts at x 15 and
  // ends at 125, well inside the black half.
  data["objects"].push_back(hand(Context{0.05, 0.3, 0.3, 0.6}));
  const Context face{{"class", "face"}, {"bbox", Context{0.0, 0.0, 0.1, 0.1}}};
  data["objects"].push_back(face);
  data["objects"].push_back(Context{{"bbox", Context{0.4, 0.4, 0.5, 0.5}}});  // no class
  // The reversed corners give x 260 to 360 and y 60 to 120. The square starts at (255, 35) and
  // ends at (365, 145), so the network sees only white pixels.
  data["objects"].push_back(hand(Context{0.9, 0.6, 0.65, 0.3}));
  Probe probe("gesture_thumbs_up.onnx");
  probe(data);

  // Two hands still mean a single network run.
  ASSERT_EQ(probe.inputs.size(), 1u);
  // White in every plane k: (1 - mean[k]) / std[k].
  const float white[] = {(1 - 0.485f) / 0.229f, (1 - 0.456f) / 0.224f, (1 - 0.406f) / 0.225f};
  const std::vector<float>& input = probe.inputs[0];
  ASSERT_EQ(input.size(), 3u * 32 * 32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The planes follow one another with 32 * 32 values each, so the division gives the plane:
    // index 1024 is the first value of plane 1.
    ASSERT_NEAR(input[i], white[i / (32 * 32)], 1e-5) << i;
  }
  const Context& objects = data["objects"];
  EXPECT_EQ(objects[0]["gesture"].get<std::string>(), "thumbs_up");
  EXPECT_EQ(objects[3]["gesture"].get<std::string>(), "thumbs_up");
  // The whole object is compared, so any entry added to the face would fail the test.
  EXPECT_EQ(objects[1], face);
  EXPECT_EQ(objects[2].findMember("gesture"), nullptr);
}

TEST(GestureEstimationModule, EqualTopScoresPickTheLowerClass) {
  GestureEstimationModule gestures(plainModelSettings("gesture_tie.onnx"));
  // Four channels are used here, so the test also covers frames with an alpha plane.
  Context data = pictureData(cv::Mat(100, 100, CV_8UC4, cv::Scalar::all(60)));
  data["objects"].push_back(hand(Context{0.2, 0.2, 0.6, 0.7}));
  gestures(data);
  EXPECT_EQ(data["objects"][0]["gesture"].get<std::string>(), "four");
}

TEST(GestureEstimationModule, Refusals) {
  // The score count is refused while the module is being built, before any frame is given.
  EXPECT_EQ(
      runtimeErrorOf([] { GestureEstimationModule g(plainModelSettings("gesture_twelve.onnx")); }),
      "the gesture network gives 12 scores, the class table has 11");

  GestureEstimationModule gestures(plainModelSettings("gesture_thumbs_up.onnx"));
  const auto noHand = std::make_pair(
      std::uint32_t{0x5a5dd233},
      std::string("Assertion failed (no hand object with bbox found), error code: 0x5a5dd233."));
  Context faceOnly = pictureData(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(60)));
  // The face has a usable box, yet it must not stand in for a missing hand.
  faceOnly["objects"].push_back(Context{{"class", "face"}, {"bbox", Context{0.2, 0.2, 0.6, 0.7}}});
  EXPECT_EQ(rassertOf([&] { gestures(faceOnly); }), noHand);
  // This data has no "objects" entry at all and must fail in the same way as a list without hands.
  Context bare = pictureData(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(60)));
  EXPECT_EQ(rassertOf([&] { gestures(bare); }), noHand);
  Context flat = pictureData(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(60)));
  // Both y values are 0.5, so the box has a width but no height and its area is 0.
  flat["objects"].push_back(hand(Context{0.2, 0.5, 0.6, 0.5}));
  EXPECT_EQ(rassertOf([&] { gestures(flat); }), noHand);

  // The grey square fills three planes: a network of one is refused.
  GestureEstimationModule onePlane(plainModelSettings("gesture_one_plane.onnx"));
  Context hands = pictureData(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(60)));
  hands["objects"].push_back(hand(Context{0.2, 0.2, 0.6, 0.7}));
  EXPECT_EQ(rassertOf([&] { onePlane(hands); }).first, 0x11561384u);

  // The hand is valid here, so the call gets as far as the grey conversion, which does not accept
  // a one-channel source.
  Context grey = pictureData(cv::Mat(100, 100, CV_8UC1, cv::Scalar::all(60)));
  grey["objects"].push_back(hand(Context{0.2, 0.2, 0.6, 0.7}));
  EXPECT_THROW(gestures(grey), cv::Exception);
}

}  // namespace gesture_estimation_module_test
}  // namespace vud::modules
