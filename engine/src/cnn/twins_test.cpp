// The runtime's layers against their ONNX twins, run on ONNX Runtime: the same
// weights in NCHW, an independent reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cnn/convolution.h"
#include "cnn/layers.h"
#include "cnn/module.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/testing/test_models.h"

namespace twins_test {

using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Size;

std::string networkPath(const std::string& file) {
  const char* folder = std::getenv("VUD_ENGINE_TEST_MODELS");
  return std::string(folder != nullptr ? folder : "") + "/" + file;
}

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NCHW index of (c, y, x), against the runtime's channels-innermost one.
size_t nchw(const Size& s, uint64_t c, uint64_t y, uint64_t x) { return (c * s.rows + y) * s.cols + x; }
size_t hwc(const Size& s, uint64_t c, uint64_t y, uint64_t x) { return (y * s.cols + x) * s.channels + c; }

// Runs a network and its twin on the same random input; returns the largest
// difference relative to the largest magnitude of the twin's output.
double runBoth(const std::string& name, const LoadCNNParams& params, std::mt19937& random,
               cv::Ptr<vud::cnn::Module>* loaded = nullptr) {
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const cv::Ptr<vud::cnn::Module> network = vud::cnn::loadCNN(networkPath(name + ".model"), params);
  if (loaded != nullptr) *loaded = network;
  const Size in = network->input_size();
  const Size out = network->output_size();

  std::vector<float> planar(in.total());
  for (float& v : planar) v = value(random);
  Data input;
  input.resize(in, nullptr);
  for (uint64_t c = 0; c < in.channels; ++c)
    for (uint64_t y = 0; y < in.rows; ++y)
      for (uint64_t x = 0; x < in.cols; ++x) input.ptr()[hwc(in, c, y, x)] = planar[nchw(in, c, y, x)];

  Data output;
  FloatsAllocator allocator;
  network->forward(input, output, &allocator);

  std::vector<char> model = readAll(networkPath(name + ".onnx"));
  EXPECT_FALSE(model.empty());
  vud::inference::OnnxRuntimeInferenceSession session(vud::testing::ortSettings(model));
  const std::shared_ptr<unsigned char> reference = session.infer({planar.data()});
  const auto* expected = reinterpret_cast<const float*>(reference.get());

  double largest = 0;
  for (size_t i = 0; i < out.total(); ++i) largest = std::max(largest, double(std::abs(expected[i])));
  double worst = 0;
  for (uint64_t c = 0; c < out.channels; ++c)
    for (uint64_t y = 0; y < out.rows; ++y)
      for (uint64_t x = 0; x < out.cols; ++x) {
        const double got = output.ptr()[hwc(out, c, y, x)];
        const double want = expected[nchw(out, c, y, x)];
        // NaN counts as the largest possible difference.
        const double difference = std::abs(got - want);
        worst = std::isnan(difference) ? INFINITY : std::max(worst, difference);
      }
  return worst / std::max(largest, 1e-30);
}

TEST(TwinsTest, LayersMatchTheirOnnxTwins) {
  const char* kNetworks[] = {"ew_relu",        "ew_prelu",       "ew_sigmoid",     "ew_tanh",
                             "ew_mulconstant", "ew_copy",        "ew_batchnorm",   "concat_centred",
                             "concat_equal",   "depthsum_v1",    "depthsum_v2",    "narrow",
                             "view",           "linear_512_128", "linear_grouped", "linear_6_5",
                             "linear_8_5",     "small_net"};
  std::mt19937 random(77);
  for (const char* name : kNetworks) {
    SCOPED_TRACE(name);
    EXPECT_LE(runBoth(name, LoadCNNParams(), random), 1e-5);
  }
}

// Convolutions on every kernel the layer can choose, pooling in both record
// forms, and a whole network of them, within 1e-4 of the largest output;
// the fast kernel's 8 x 8 tiles (F(6, 3), F(4, 5)) within 1e-3, the float
// error their tables leave.
TEST(TwinsTest, ConvolutionAndPoolingMatchTheirOnnxTwins) {
  using vud::cnn::meat_simd128::ConvolutionKernel;
  using vud::cnn::meat_simd128::SpatialConvolution;
  struct Case {
    const char* name;
    int m;  // the fast kernel's tile, 0: direct or no convolution
    double tolerance = 1e-4;
  };
  const Case kCases[] = {
      {"conv_stride2", 0},   {"conv_one_input", 0}, {"conv_5x5_pad2", 0},   {"conv_3x3_nopad", 0},
      {"conv_outside", 0},   {"conv_fast43", 4},    {"conv_fast63", 6, 1e-3},     {"conv_fast45", 4, 1e-3},
      {"pool_max_2x2", 0},   {"pool_max_pad", 0},   {"pool_avg_pad", 0},    {"pool_avg_rect", 0},
      {"pool_avg_uneven", 0}, {"conv_net", 4},
  };
  LoadCNNParams direct_only;
  direct_only.allow_fast_convolution = false;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      std::mt19937 random(100 + round);
      cv::Ptr<vud::cnn::Module> network;
      EXPECT_LE(runBoth(c.name, LoadCNNParams(), random, &network), c.tolerance);
      const auto& first = *dynamic_cast<const vud::cnn::meat_simd128::Sequential&>(*network).modules()[0];
      if (const auto* layer = dynamic_cast<const SpatialConvolution*>(&first)) {
        EXPECT_EQ(layer->kernel().m, c.m);
        EXPECT_EQ(layer->kernel().kernel, c.m != 0 ? ConvolutionKernel::fast : ConvolutionKernel::direct);
      }
      if (c.m != 0) {
        SCOPED_TRACE("forced onto the direct kernel");
        EXPECT_LE(runBoth(c.name, direct_only, random), 1e-4);
      }
    }
  }
}

}  // namespace twins_test
