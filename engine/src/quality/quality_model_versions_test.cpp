/*
 * Checks the three graders with networks whose outputs are known and with constructed faces, so
 * that most expected classes can be worked out by hand. The fixture supplies the sample picture
 * and builds the models; gradesOf runs load and then run_estimate. Tests of a single measure first
 * load the picture, then overwrite a stored image through QualityModelTestAccess and call grades,
 * which does not load again. A parameterized suite runs the same face tests on versions 2 and 3,
 * and the last tests cover refused and missing network files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "engine_root_test.h"
#include "quality/quality_model.h"
#include "quality/quality_model_v1.h"
#include "quality/quality_model_v2_v3.h"
#include "quality_model_test_access.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace {

using VersionsAccess = QualityModelTestAccess;

// An entry the models must not write.
constexpr int kUntouched = 77;

class QualityModelVersions : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function ends just that function; the macro makes this SetUp
    // stop as well, before the picture is read.
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    picture_ = engine_testing::astronautPicture();
    ASSERT_FALSE(picture_.empty()) << "no astronaut.png: run scripts/setup.sh";
  }

  std::string net(const std::string& name) const {
    return root_ + "/share/quality_model/" + name + ".bin";
  }
  std::unique_ptr<QualityModelV1> v1(const std::string& fne, const std::string& ill) const {
    return std::make_unique<QualityModelV1>(net(fne), net(ill), vud::cnn::LoadCNNParams());
  }
  // The second path names a file that does not exist, so a model that is built at all shows that
  // version 2 does not open it.
  std::unique_ptr<QualityModelV2> v2(int gradations = 5) const {
    return std::make_unique<QualityModelV2>(net("c200_0.4"), net("absent"), gradations,
                                            vud::cnn::LoadCNNParams());
  }
  std::unique_ptr<QualityModelV3> v3(int gradations = 5) const {
    return std::make_unique<QualityModelV3>(net("fne112"), net("destr"), gradations,
                                            vud::cnn::LoadCNNParams());
  }

  // run_estimate's six entries, the last preset to kUntouched.
  static std::vector<int> grades(const QualityModel& model,
                                 QualityModel::Contours* contours = nullptr) {
    // Six entries leave room for version 3's watermark class. Versions 1 and 2 write five, so
    // their last entry must still hold the preset value.
    std::vector<int> out(6, kUntouched);
    QualityModel::Contours own;
    model.run_estimate(out.data(), contours ? *contours : own);
    return out;
  }
  // load replaces the model's stored images, so a test that has put in its own image must call
  // grades instead.
  std::vector<int> gradesOf(QualityModel& model, const cv::Mat& picture) const {
    model.load(picture, engine_testing::astronautFda());
    return grades(model);
  }

  cv::Mat picture_;
};

// Compares the whole message, not just the code, so a reworded assertion fails here too. An
// exception of another type is not caught and fails the test by itself.
void expectError(const std::function<void()>& call, uint32_t code, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// ---- version 1

TEST_F(QualityModelVersions, V1LightingAndNoiseFromTheNetworks) {
  struct Case {
    const char* fne;
    const char* ill;
    int lighting;
    int noise;
    const char* why;
  };
  // The classes are steps of 0.2: a badness of 0.3 lies in class 2, 0.6 opens class 4, and 1 is
  // held at class 5.
  const Case kCases[] = {
      {"c200_0.4", "c200_1.2", 1, 4, "lighting above 1 is 0; noise 1.5 × 0.4 = 0.6"},
      {"c200_0.7", "c200_0.7", 2, 5, "lighting 1 − 0.7 = 0.3; noise 1.05 limited to 1"},
      {"c200_0.4", "c200_-0.1", 5, 4, "lighting below 0 is 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto model = v1(c.fne, c.ill);
    const std::vector<int> out = gradesOf(*model, picture_);
    EXPECT_EQ(out[2], c.lighting);
    EXPECT_EQ(out[3], c.noise);
    EXPECT_EQ(out[5], kUntouched);
  }
}

TEST(QualityModelSteps, V1FocusToSharpnessClass) {
  struct Case {
    double focus;
    int expected;
    const char* why;
  };
  // The values sit on or just under the thresholds, which belong to the better step: 60 gives
  // badness 0 and class 1, 59.9 gives 0.2 and class 2.
  const Case kCases[] = {
      {60, 1, "60 and above is sharp"},       {59.9, 2, "just below 60"},
      {20, 3, "the third step starts at 20"}, {10, 4, "10 is the last step but one"},
      {9.9, 5, "below 10 is the worst step"},
  };
  const BareQualityModel bare;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(bare.get_class_quality(focus_badness(c.focus), 5), c.expected);
  }
  // A NaN is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(focus_badness(std::numeric_limits<double>::quiet_NaN())));
}

TEST_F(QualityModelVersions, V1DynamicRangeCountsGreyLevels) {
  auto model = v1("c200_0.4", "c200_1.2");
  model->load(picture_, engine_testing::astronautFda());
  for (const int levels : {127, 128}) {
    SCOPED_TRACE(levels);
    cv::Mat centre(200, 200, CV_8UC3, cv::Scalar::all(0));
    // One row per level. The remaining rows stay 0, a level that row 0 has already supplied, so
    // the image holds exactly the wanted number of levels.
    for (int v = 0; v < levels; ++v) centre.row(v).setTo(cv::Scalar::all(v));
    VersionsAccess::croppedImageReduced(*model) = centre;
    EXPECT_EQ(model->dynamic_range(), static_cast<float>(levels));
    EXPECT_EQ(grades(*model)[0], levels < 128 ? 5 : 1);
  }
}

TEST_F(QualityModelVersions, V1GreyInputIsGradedLikeItsColourCopy) {
  cv::Mat grey, colour;
  cv::cvtColor(picture_, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  auto model = v1("c200_0.4", "c200_0.7");
  QualityModel::Contours from_grey, from_colour;
  model->load(grey, engine_testing::astronautFda());
  const std::vector<int> grey_grades = grades(*model, &from_grey);
  // The same model is loaded again, so this also shows that nothing of the first picture remains.
  // The contours are compared as well, because equal flare classes could hide different outlines.
  model->load(colour, engine_testing::astronautFda());
  EXPECT_EQ(grades(*model, &from_colour), grey_grades);
  EXPECT_EQ(from_colour, from_grey);
}

TEST_F(QualityModelVersions, V1RefusesOtherImageTypesAndSizes) {
  auto model = v1("c200_0.4", "c200_0.7");
  const std::string type_text =
      "Assertion 'rgb_img.type() == CV_8UC3' failed, error code: 0xb84a9997.";
  for (const int type : {CV_32FC3, CV_8UC4}) {
    SCOPED_TRACE(type);
    // The key points are left empty: the type must be refused before they are needed.
    expectError([&] { model->load(cv::Mat(300, 300, type, cv::Scalar::all(1)), {}); }, 0xb84a9997,
                type_text);
  }
  // An 8-bit image of the wrong size: the size check comes before the type.
  expectError(
      [&] {
        model->model_predict(VersionsAccess::modelFne(*model),
                             cv::Mat(199, 200, CV_8UC3, cv::Scalar::all(1)));
      },
      0x3f024ca6,
      "Assertion 'img.rows == input_size && img.cols == input_size' failed, error code: "
      "0x3f024ca6.");
}

TEST_F(QualityModelVersions, UniformFaceGetsTheWorstClasses) {
  // A blank face: σ = 0 makes the networks' input not a number, and the
  // focus of a centre without energy is not a number either.
  const cv::Mat blank(picture_.size(), CV_8UC3, cv::Scalar::all(128));
  // On the sample picture these two networks give lighting 1 and noise 4, so the fives below come
  // from the blank input and not from the networks' usual outputs.
  auto model = v1("c200_0.4", "c200_1.2");
  const std::vector<int> out = gradesOf(*model, blank);
  EXPECT_EQ(out[2], 5) << "lighting";
  EXPECT_EQ(out[3], 5) << "noise";
  EXPECT_EQ(out[4], 5) << "sharpness";

  // Here the picture is normal and the networks themselves return NaN.
  auto nan = v1("nan200", "nan200");
  const std::vector<int> nan_out = gradesOf(*nan, picture_);
  EXPECT_EQ(nan_out[2], 5);
  EXPECT_EQ(nan_out[3], 5);

  auto second =
      std::make_unique<QualityModelV2>(net("nan200"), net("absent"), 4, vud::cnn::LoadCNNParams());
  // The worst class follows the number of gradations: with 4 of them a NaN becomes 4, not 5.
  EXPECT_EQ(gradesOf(*second, picture_)[3], 4) << "version 2's noise, 4 gradations";
}

// ---- versions 2 and 3

TEST_F(QualityModelVersions, V2KeepsFiveForDynamicRangeButUsesGradationsForFlare) {
  // Three gradations tell the two rules apart: a bad dynamic range still gives 5, while flare
  // gives 3.
  auto model = v2(3);
  const std::vector<int> plain = gradesOf(*model, picture_);
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[1], 1);
  EXPECT_EQ(plain[5], kUntouched);

  // A flat centre of a few grey levels with one spot at its top edge.
  cv::Mat centre(160, 120, CV_8UC3, cv::Scalar::all(100));
  // The image now has two grey levels, 100 and 255, far below the limit of 128, and the spot is
  // bright enough against the flat ground to count as flare.
  centre(cv::Rect(55, 0, 11, 8)).setTo(cv::Scalar::all(255));
  VersionsAccess::croppedImageReduced(*model) = centre;
  const std::vector<int> flat = grades(*model);
  EXPECT_EQ(flat[0], 5);
  EXPECT_EQ(flat[1], 3);
}

TEST_F(QualityModelVersions, V3DynamicRangeIsTheRawCount) {
  auto model = v3();
  model->load(picture_, engine_testing::astronautFda());
  // Columns of the measured region (x 20 … 89): 0 0 0 1 2 … 38 39 39 …; a
  // ramp keeps its values under the 3 × 3 blur, so 40 values remain.
  cv::Mat small(112, 112, CV_8UC3);
  // Column 22 gives 0, column 23 gives 1, column 61 gives 39, and later columns stay at 39. At the
  // bends the blur yields 0.25 and 38.75, which round back to 0 and 39, so no value is added or
  // lost.
  for (int x = 0; x < small.cols; ++x) {
    small.col(x).setTo(cv::Scalar::all(std::clamp(x - 20 - 2, 0, 39)));
  }
  VersionsAccess::alignedFaceSmall(*model) = small;
  EXPECT_EQ(model->dynamic_range(), 40);
  EXPECT_EQ(grades(*model)[0], 40);
}

TEST_F(QualityModelVersions, LightingFromTheBalanceOfTheHalves) {
  // Grey 50 everywhere; a brighter block inside both versions' right region.
  struct Case {
    cv::Size block;
    int level;
    float lighting;
    int grade;
    const char* why;
  };
  // Blocks start at (100, 40) and are at most 70 × 100, which keeps them inside version 2's right
  // region (rows 20 to 179) and version 3's (rows 40 to 179). One table therefore serves both. The
  // empty block changes nothing.
  const Case kCases[] = {
      {{0, 0}, 50, 0, 1, "equal halves"},
      {{50, 100}, 150, 0.5f, 3, "5000 pixels 100 brighter: 500 000"},
      {{50, 100}, 250, 1, 5, "5000 pixels 200 brighter: 1 000 000"},
      {{70, 100}, 250, 1, 5, "1 400 000 is limited to 1"},
  };
  auto second = v2();
  auto third = v3();
  second->load(picture_, engine_testing::astronautFda());
  third->load(picture_, engine_testing::astronautFda());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat face(200, 200, CV_8UC3, cv::Scalar::all(50));
    face(cv::Rect(cv::Point(100, 40), c.block)).setTo(cv::Scalar::all(c.level));
    VersionsAccess::alignedFace(*second) = face.clone();
    VersionsAccess::alignedFace(*third) = face.clone();
    EXPECT_FLOAT_EQ(second->estimate_lighting(), c.lighting);
    EXPECT_FLOAT_EQ(third->estimate_lighting(), c.lighting);
    EXPECT_EQ(grades(*second)[2], c.grade);
    EXPECT_EQ(grades(*third)[2], c.grade);
  }
}

TEST(QualityModelSteps, SharpnessCurveAndNoiseCombination) {
  EXPECT_FLOAT_EQ(sharpness_curve(400), 0.5f);
  EXPECT_NEAR(sharpness_curve(0), 0.9168, 1e-4);
  // At 2000 the exponent is −0.006 × 1600 = −9.6, and e^−9.6 is about 0.00007.
  EXPECT_LT(sharpness_curve(2000), 1e-4f);
  EXPECT_FLOAT_EQ(combined_noise(0.5f, 0.25f), 0.55f);
}

TEST_F(QualityModelVersions, V3GradesWatermarkAndNoiseFromItsNetworks) {
  auto model = v3();
  model->load(picture_, engine_testing::astronautFda());
  EXPECT_EQ(model->estimate_noise(), 0.5f) << "the network score alone";
  EXPECT_EQ(model->estimate_noise_impl().first, 0.5f);
  // Exact comparison works because the network's output does not depend on the picture.
  EXPECT_EQ(model->estimate_watermark(), 0.3f);
  const std::vector<int> out = grades(*model);
  EXPECT_EQ(out[5], 2) << "0.3 of 5 gradations";
  // b does depend on the picture, so the expected class is computed from the measured pair; the
  // fixed pair below pins down the formula itself.
  const auto [a, b] = model->estimate_noise_impl();
  EXPECT_EQ(out[3], model->get_class_quality(combined_noise(a, b), 5));
  // The constants' class on exact values: a = 0.5 and b = 0.25 give 0.55.
  EXPECT_EQ(model->get_class_quality(combined_noise(0.5f, 0.25f), 5), 3);
  EXPECT_EQ(model->get_class_quality(sharpness_curve(400), 5), 3);
  EXPECT_EQ(model->get_class_quality(sharpness_curve(0), 5), 5);
}

TEST_F(QualityModelVersions, V3ChecksItsNetworkInputs) {
  auto model = v3();
  model->load(picture_, engine_testing::astronautFda());
  const cv::Ptr<vud::cnn::Module> fne = VersionsAccess::modelFne(*model);
  struct Case {
    cv::Mat image;
    uint32_t code;
    const char* text;
  };
  // One column wider than the network input. A 112-column region of it has the right size and
  // type, but its rows are not adjacent in memory, so it reaches the continuity check.
  const cv::Mat wide(112, 113, CV_32FC3, cv::Scalar::all(0));
  // Each image breaks one rule and meets the others, so the code shows which check refused it.
  const Case kCases[] = {
      {cv::Mat(112, 111, CV_32FC3, cv::Scalar::all(0)), 0x3f024ca6,
       "Assertion 'img.rows == model->input_size().rows && img.cols == "
       "model->input_size().cols' failed, error code: 0x3f024ca6."},
      {cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(0)), 0x299b0c58,
       "Assertion 'img.type() == CV_32FC3' failed, error code: 0x299b0c58."},
      {wide(cv::Rect(0, 0, 112, 112)), 0x7df2ffbb,
       "Assertion 'img.isContinuous()' failed, error code: 0x7df2ffbb."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    expectError([&] { model->model_predict(fne, c.image); }, c.code, c.text);
  }

  // Every evaluation takes its buffers from the model's pool: a second face
  // adds none.
  grades(*model);
  // Counted after a complete evaluation, so buffers taken on first use are already in the pool.
  const size_t buffers = VersionsAccess::allocator(*model).pool().size();
  model->load(picture_, engine_testing::astronautFda());
  grades(*model);
  EXPECT_EQ(VersionsAccess::allocator(*model).pool().size(), buffers);

  VersionsAccess::croppedImageReduced(*model) = cv::Mat(160, 120, CV_8UC1, cv::Scalar(9));
  // Called directly and not through run_estimate, so that no earlier measure sees the one-channel
  // crop.
  expectError([&] { model->estimate_sharpness(); }, 0x299b0c57,
              "Assertion 'cropped_image_reduced.channels() == 3' failed, error code: "
              "0x299b0c57.");
}

// ---- the test faces

class QualityModelFaces : public QualityModelVersions, public ::testing::WithParamInterface<int> {
 protected:
  // Values other than 2 build version 3, so a further version in the parameter list needs its own
  // branch here.
  std::unique_ptr<QualityModel> model() const {
    if (GetParam() == 2) return v2();
    return v3();
  }
};

TEST_P(QualityModelFaces, BlurredFaceIsLessSharp) {
  cv::Mat blurred;
  cv::GaussianBlur(picture_, blurred, cv::Size(), 3);
  auto m = model();
  const int sharp = gradesOf(*m, picture_)[4];
  // There are five classes, so a rise of two can be met only if the unblurred face is graded 3 or
  // better.
  EXPECT_GE(gradesOf(*m, blurred)[4], sharp + 2) << "sharp face: class " << sharp;
}

TEST_P(QualityModelFaces, DarkenedHalfIsBadlyLitAndASymmetricCropWell) {
  cv::Mat half = picture_.clone();
  // The face's left side in the picture: left of the nose tip.
  cv::Mat left = half(cv::Rect(0, 0, 225, half.rows));
  // left is a view into half, and the output has the same size and type, so the darkened pixels
  // are written straight into half.
  left.convertTo(left, -1, 0.5);
  auto m = model();
  EXPECT_GE(gradesOf(*m, half)[2], 4);

  m->load(picture_, engine_testing::astronautFda());
  // A reference to the model's own 200-pixel face: the copy below changes what the next grades
  // call reads. The cast must match the version that model() built.
  cv::Mat& face = GetParam() == 2 ? VersionsAccess::alignedFace(static_cast<QualityModelV2&>(*m))
                                  : VersionsAccess::alignedFace(static_cast<QualityModelV3&>(*m));
  cv::Mat mirrored;
  // Mirroring sends column x to 199 − x, so the measured left columns 30 to 99 land exactly on the
  // right region's 100 to 169. Both sums are then equal and the lighting badness is 0.
  cv::flip(face(cv::Rect(0, 0, 100, 200)), mirrored, 1);
  mirrored.copyTo(face(cv::Rect(100, 0, 100, 200)));
  EXPECT_EQ(grades(*m)[2], 1);
}

TEST_P(QualityModelFaces, SpecularSpotIsFlare) {
  cv::Mat spot(picture_.size(), CV_8UC3, cv::Scalar::all(0));
  cv::circle(spot, cv::Point(225, 72), 9, cv::Scalar::all(255), -1);
  cv::GaussianBlur(spot, spot, cv::Size(), 2);
  // The pixelwise maximum can only brighten the picture, so outside the soft spot it stays as it
  // was.
  cv::Mat shiny = cv::max(picture_, spot);
  auto m = model();
  // The plain picture has to be free of flare first; otherwise the 5 below would prove nothing
  // about the spot.
  EXPECT_EQ(gradesOf(*m, picture_)[1], 1);
  QualityModel::Contours contours;
  m->load(shiny, engine_testing::astronautFda());
  EXPECT_EQ(grades(*m, &contours)[1], 5);
  EXPECT_EQ(contours.size(), 1u);
}

// Names the instances V2 and V3, so a failure shows the version and not an index.
INSTANTIATE_TEST_SUITE_P(Versions, QualityModelFaces, ::testing::Values(2, 3),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// ---- construction

TEST_F(QualityModelVersions, RefusesNetworksOfAnotherInput) {
  // The message must match to the character, including the space before the closing bracket.
  const auto text = [&](const std::string& name, const char* shape) {
    return "Assertion 'model->input_size() == expected' failed (QualityModel: the network " +
           net(name) + " must take " + shape + " ), error code: 0x2b0c6e53.";
  };
  const vud::cnn::LoadCNNParams params;
  // In each call one network is wrong, and the path in the message tells which. The second call
  // shows that the lighting network is checked as well, after a noise network that fits.
  expectError([&] { v1("c4x200", "c200_0.4"); }, 0x2b0c6e53, text("c4x200", "3 x 200 x 200"));
  expectError([&] { v1("c200_0.4", "c199x200"); }, 0x2b0c6e53, text("c199x200", "3 x 200 x 200"));
  expectError([&] { QualityModelV2(net("c199x200"), "", 5, params); }, 0x2b0c6e53,
              text("c199x200", "3 x 200 x 200"));
  // This network fits version 1 but not version 3, whose noise input is 112 × 112.
  expectError([&] { QualityModelV3(net("c200_0.4"), net("destr"), 5, params); }, 0x2b0c6e53,
              text("c200_0.4", "3 x 112 x 112"));
  expectError([&] { QualityModelV3(net("fne112"), net("c4x200"), 5, params); }, 0x2b0c6e53,
              text("c4x200", "3 x 90 x 68"));

  // Not done with expectError, because just the code and the presence of the path are checked, not
  // the full wording.
  try {
    v1("absent", "c200_0.4");
    FAIL() << "a missing file accepted";
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x23192bcfu);
    EXPECT_NE(std::string(e.what()).find(net("absent")), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vud
