#include "vud/modules/eye_openess_estimation_module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/inference/inference_session.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace eye_openess_estimation_module_test {

using vud::data::context::v2::Context;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;

constexpr int kSide = 53;  // of the generated networks: the patch's own side

// A 400 x 400 face tilted by 30 degrees: two dark discs for the eyes, 90
// pixels apart, on a light background; `withRight` false leaves the right
// eye out (a closed eye shows no pupil).
struct Face {
  cv::Mat picture;
  Context object;
};

Face tiltedFace(int type, bool withRight = true) {
  const int side = 400;
  const double angle = 30 * CV_PI / 180;
  const cv::Point2d centre(200, 220);
  const cv::Point2d half(45 * std::cos(angle), 45 * std::sin(angle));
  const cv::Point2d left = centre - half;
  const cv::Point2d right = centre + half;
  cv::Mat colour(side, side, CV_8UC3, cv::Scalar(170, 180, 190));
  const auto disc = [&](const cv::Point2d& at) {
    // Drawn in sixteenths of a pixel, so the centre is the exact point.
    cv::circle(colour, cv::Point(cvRound(at.x * 16), cvRound(at.y * 16)), 7 * 16,
               cv::Scalar(20, 25, 30), cv::FILLED, cv::LINE_AA, 4);
  };
  disc(left);
  if (withRight) disc(right);
  Face face;
  if (CV_MAT_CN(type) == 1) {
    cv::cvtColor(colour, face.picture, cv::COLOR_BGR2GRAY);
  } else if (CV_MAT_CN(type) == 4) {
    cv::cvtColor(colour, face.picture, cv::COLOR_BGR2BGRA);
  } else {
    face.picture = colour;
  }
  const auto point = [&](const cv::Point2d& p) {
    return Context{{"proj", Context{p.x / side, p.y / side}}};
  };
  face.object =
      Context{{"class", "face"},
              {"keypoints", Context{{"left_eye", point(left)}, {"right_eye", point(right)}}}};
  return face;
}

Context faceData(const Face& face) {
  Context data = vud::testing::pictureData(face.picture);
  data["objects"].push_back(face.object);
  return data;
}

// The module with a record of every network input it handed over.
class Probe : public EyeOpenessEstimationModule {
 public:
  explicit Probe(const std::string& model)
      : EyeOpenessEstimationModule(plainModelSettings(model)) {}

  void preprocess(Context& work) override {
    EyeOpenessEstimationModule::preprocess(work);
    const auto& input =
        work.at("objects@input").at(0L).at("input_ptr").as<std::shared_ptr<unsigned char>>();
    const auto count = vud::inference::elementCount(server().getInputShapes().at(0));
    const auto* values = reinterpret_cast<const float*>(input.get());
    inputs.emplace_back(values, values + count);
  }

  std::vector<std::vector<float>> inputs;
};

// The centre of the dark pixels of a patch (those below half its minimum).
cv::Point2d darkCentre(const std::vector<float>& patch) {
  float lowest = 0;
  for (float v : patch) lowest = std::min(lowest, v);
  double x = 0, y = 0, weight = 0;
  for (std::size_t i = 0; i < patch.size(); ++i) {
    if (patch[i] >= lowest / 2) continue;
    x += static_cast<double>(i % kSide);
    y += static_cast<double>(i / kSide);
    weight += 1;
  }
  return weight > 0 ? cv::Point2d(x / weight, y / weight) : cv::Point2d(-1, -1);
}

TEST(EyeOpenessEstimationModule, TiltedFaceIsAlignedWithBothEyesOnRow29) {
  // In the aligned face the eyes lie at (68, 29) and (131, 29); the left
  // patch starts at column 40, the right one at 110, both at row 0.
  Probe probe("eye_darkest.onnx");
  Context data = faceData(tiltedFace(CV_8UC3));
  probe(data);
  ASSERT_EQ(probe.inputs.size(), 2u);
  const cv::Point2d left = darkCentre(probe.inputs[0]);
  const cv::Point2d right = darkCentre(probe.inputs[1]);
  EXPECT_NEAR(left.x, 68 - 40, 0.3);
  EXPECT_NEAR(left.y, 29, 0.3);
  EXPECT_NEAR(right.x, 131 - 110, 0.3);
  EXPECT_NEAR(right.y, 29, 0.3);
  EXPECT_TRUE(data["objects"][0]["is_left_eye_open"]["value"].get<bool>());
  EXPECT_TRUE(data["objects"][0]["is_right_eye_open"]["value"].get<bool>());
}

TEST(EyeOpenessEstimationModule, GreyColourAndFourChannelFrames) {
  // The darkest-pixel network calls an eye without a pupil closed; a
  // uniform patch reaches it as zeros, never as not-a-number.
  struct Case {
    int type;
    bool withRight;
  };
  for (const Case& c :
       {Case{CV_8UC1, true}, Case{CV_8UC3, true}, Case{CV_8UC4, true}, Case{CV_8UC3, false}}) {
    SCOPED_TRACE(std::to_string(CV_MAT_CN(c.type)) +
                 (c.withRight ? " channels" : ", right closed"));
    Probe probe("eye_darkest.onnx");
    Context data = faceData(tiltedFace(c.type, c.withRight));
    probe(data);
    const Context& object = data["objects"][0];
    EXPECT_TRUE(object["is_left_eye_open"]["value"].get<bool>()) << vud::testing::show(object);
    EXPECT_EQ(object["is_right_eye_open"]["value"].get<bool>(), c.withRight);
    ASSERT_EQ(probe.inputs.size(), 2u);
    if (!c.withRight) {
      // Only background: uniform once the warp is done.
      for (float v : probe.inputs[1]) ASSERT_EQ(v, 0.0f);
    }
  }
}

TEST(EyeOpenessEstimationModule, OpenOnlyStrictlyAboveTheThreshold) {
  struct Case {
    const char* model;
    Context extra;
    bool open;
    double confidence;
  };
  const Case cases[] = {
      {"eye_0_5.onnx", Context(), false, 0.5},
      {"eye_0_4.onnx", Context(), true, 1.0 - double{0.4f}},
      {"eye_0_4.onnx", Context{{"openness_threshold", 0.7}}, false, 1.0 - double{0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Context config = plainModelSettings(c.model);
    if (c.extra.isObject()) config["openness_threshold"] = c.extra["openness_threshold"];
    EyeOpenessEstimationModule eyes(config);
    Context data = faceData(tiltedFace(CV_8UC3));
    eyes(data);
    const Context expected{{"value", c.open}, {"confidence", c.confidence}};
    EXPECT_EQ(data["objects"][0]["is_left_eye_open"], expected) << vud::testing::show(data);
    EXPECT_EQ(data["objects"][0]["is_right_eye_open"], expected);
    EXPECT_EQ(data.findMember("objects@current_id"), nullptr);
  }
}

TEST(EyeOpenessEstimationModule, ObjectsAndAGreyNetworkAreNeeded) {
  EyeOpenessEstimationModule eyes(plainModelSettings("eye_0_5.onnx"));
  Context bare = vud::testing::pictureData(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(3)));
  EXPECT_EQ(
      rassertOf([&] { eyes(bare); }),
      std::make_pair(std::uint32_t{0x824dc576},
                     std::string("Assertion failed (need objects), error code: 0x824dc576.")));
  bare["objects"] = Context({});
  eyes(bare);
  EXPECT_EQ(bare["objects"], Context({}));
  EXPECT_EQ(bare.findMember("objects@current_id"), nullptr);

  EyeOpenessEstimationModule colourNetwork(plainModelSettings("eye_three_channels.onnx"));
  Context data = faceData(tiltedFace(CV_8UC3));
  EXPECT_EQ(rassertOf([&] { colourNetwork(data); }),
            std::make_pair(std::uint32_t{0x11561385},
                           std::string("Assertion failed (Need 1 channel image (Gray)), error "
                                       "code: 0x11561385.")));
}

TEST(EyeOpenessEstimationModule, ImageOutlivesTheCallersPicture) {
  // The caller's picture is referenced, not owned, by its tree; after the
  // call "image" holds the frame in a form the tree keeps alive itself
  // (read after the picture is gone; AddressSanitizer watches the read).
  const Face face = tiltedFace(CV_8UC3);
  EyeOpenessEstimationModule eyes(plainModelSettings("eye_0_4.onnx"));
  Context data;
  {
    const cv::Mat picture = face.picture.clone();
    vud::data::cvMatToBsm(data["image"], picture, false);
    data["objects"].push_back(face.object);
    eyes(data);
  }
  EXPECT_EQ(data["image"]["format"].get<std::string>(), "NDARRAY");
  const cv::Mat after = vud::data::bsmToCvMat(data["image"], false);
  ASSERT_EQ(after.size(), face.picture.size());
  ASSERT_TRUE(after.isContinuous());
  // Read here, not inside OpenCV, whose code the sanitizer does not watch.
  const std::size_t bytes = after.total() * after.elemSize();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < bytes; ++i) differing += after.data[i] != face.picture.data[i];
  EXPECT_EQ(differing, 0u);
}

TEST(EyeOpenessEstimationModule, FrameComesBackAfterAFailedRun) {
  // A 16-bit frame: the patch's depth is refused after it was swapped into
  // "image"; the caller gets the frame back, not the patch.
  EyeOpenessEstimationModule eyes(plainModelSettings("eye_0_5.onnx"));
  Face face = tiltedFace(CV_8UC3);
  face.picture.convertTo(face.picture, CV_16U, 256);
  Context data = faceData(face);
  EXPECT_EQ(rassertOf([&] { eyes(data); }).first, 0x7a11d233u);
  const cv::Mat after = vud::data::bsmToCvMat(data["image"], false);
  ASSERT_EQ(after.size(), face.picture.size());
  EXPECT_EQ(cv::norm(after, face.picture, cv::NORM_INF), 0);
  EXPECT_EQ(data["objects"][0].findMember("is_left_eye_open"), nullptr);
}

}  // namespace eye_openess_estimation_module_test
}  // namespace vud::modules
