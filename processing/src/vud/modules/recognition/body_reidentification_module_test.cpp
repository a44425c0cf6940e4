/*
 * Runs the body module on small generated networks and compares the embedding with values worked
 * out by hand. One network returns its input, which exposes the stretching, normalising and plane
 * order; another returns plane means, which makes replacement of an old template easy to see. The
 * last test covers refusals before the run, after it and at construction.
 */
#include "vud/modules/recognition/body_reidentification_module.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// "reid_echo": [1, 3, 256, 128] back as [1, 98304]; "reid_means": the mean
// of each plane.
Context reidSettings(const std::string& model) {
  return vud::testing::plainModelSettings(model);
}

Context reidInput(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

TEST(BodyReidentificationModule, StretchesAndNormalisesTheCrop) {
  BodyReidentificationModule module(reidSettings("reid_echo.onnx"));
  // 200 x 400: black on the left half, white on the right, a row of 128 at
  // the top; stretched to 128 x 256.
  cv::Mat picture(400, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  picture.colRange(100, 200).setTo(cv::Scalar(255, 255, 255));
  // Painted last, so the grey band covers both halves. Row 40 lands near row 25.6 after the
  // stretch, and column 100 at column 64; the points read below keep clear of blended edges, since
  // row 0 is grey on both sides.
  picture.rowRange(0, 40).setTo(cv::Scalar(128, 128, 128));
  Context data = reidInput(picture);
  module(data);
  ASSERT_TRUE(data.contains("image"));
  EXPECT_FALSE(data.contains("objects@input"));
  const Context& out = data.at("output_data");
  ASSERT_EQ(out.at("template_size").get<std::uint64_t>(), 3u * 256 * 128);
  const Context& t = out.at("template");
  ASSERT_EQ(t.size(), 3u * 256 * 128);
  // Flat index of a planar [3, 256, 128] block: plane 1, row 0, column 0 is element 32768.
  const auto at = [&t](int plane, int y, int x) {
    return t[static_cast<long>((plane * 256 + y) * 128 + x)].get<double>();
  };
  // Each value is (sample / 255 - mean) / deviation; for grey in channel 0 that is (0.50196 -
  // 0.485) / 0.229 = 0.0741.
  const double black[] = {-2.1179, -2.0357, -1.8044};
  const double white[] = {2.2489, 2.4286, 2.6400};
  const double grey[] = {0.0741, 0.2052, 0.4265};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at(c, 255, 0), black[c], 1e-4);
    EXPECT_NEAR(at(c, 255, 127), white[c], 1e-4);
    EXPECT_NEAR(at(c, 0, 64), grey[c], 1e-4);
  }
}

TEST(BodyReidentificationModule, TemplateOfPlaneMeansReplacesAnEarlierOne) {
  BodyReidentificationModule module(reidSettings("reid_means.onnx"));
  // Channels in stored order: plane 0 is the first channel (blue here).
  Context data = reidInput(cv::Mat(100, 40, CV_8UC3, cv::Scalar(255, 0, 128)));
  // Five old values against three new ones: appending would leave eight, and overwriting in place
  // would leave five.
  for (double v : {9.0, 9.0, 9.0, 9.0, 9.0}) data["output_data"]["template"].push_back(v);
  module(data);
  const Context& out = data.at("output_data");
  EXPECT_EQ(out.at("template_size").get<std::uint64_t>(), 3u);
  const Context& t = out.at("template");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0].get<double>(), 2.2489, 1e-4);
  EXPECT_NEAR(t[1].get<double>(), -2.0357, 1e-4);
  EXPECT_NEAR(t[2].get<double>(), 0.4265, 1e-4);
}

TEST(BodyReidentificationModule, RefusesOtherPicturesAndShortOutputs) {
  using vud::testing::runtimeErrorOf;
  BodyReidentificationModule module(reidSettings("reid_means.onnx"));
  // The one-channel and four-channel types fail on channel count, the float type on depth alone.
  for (int type : {CV_8UC1, CV_8UC4, CV_32FC3}) {
    Context data = reidInput(cv::Mat(20, 10, type, cv::Scalar(0)));
    EXPECT_EQ(runtimeErrorOf([&] { module(data); }),
              "body re-identification takes 8-bit pictures of three channels, not type " +
                  std::to_string(type));
  }
  // Here the picture is accepted and the run completes; the refusal comes from getOutputData.
  BodyReidentificationModule empty(reidSettings("reid_empty_output.onnx"));
  Context data = reidInput(cv::Mat(20, 10, CV_8UC3, cv::Scalar(0)));
  EXPECT_EQ(runtimeErrorOf([&] { empty(data); }),
            "the re-identification network gives 0 values, fewer than its length 192");
  Context missing;
  missing["model_path"] = vud::testing::modelPath("no_such_model.onnx");
  EXPECT_EQ(runtimeErrorOf([&] { BodyReidentificationModule m(missing); }), "model file not found");
}

}  // namespace
}  // namespace vud::modules
