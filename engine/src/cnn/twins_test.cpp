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

TEST(TwinsTest, LayersMatchTheirOnnxTwins) {
  const char* kNetworks[] = {"ew_relu",        "ew_prelu",       "ew_sigmoid",     "ew_tanh",
                             "ew_mulconstant", "ew_copy",        "ew_batchnorm",   "concat_centred",
                             "concat_equal",   "depthsum_v1",    "depthsum_v2",    "narrow",
                             "view",           "linear_512_128", "linear_grouped", "linear_6_5",
                             "linear_8_5",     "small_net"};
  std::mt19937 random(77);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (const char* name : kNetworks) {
    SCOPED_TRACE(name);
    const cv::Ptr<vud::cnn::Module> network =
        vud::cnn::loadCNN(networkPath(std::string(name) + ".model"), LoadCNNParams());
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

    std::vector<char> model = readAll(networkPath(std::string(name) + ".onnx"));
    ASSERT_FALSE(model.empty());
    vud::inference::OnnxRuntimeInferenceSession session(vud::testing::ortSettings(model));
    const std::shared_ptr<unsigned char> reference = session.infer({planar.data()});
    const auto* expected = reinterpret_cast<const float*>(reference.get());

    float largest = 0;
    for (size_t i = 0; i < out.total(); ++i) largest = std::max(largest, std::abs(expected[i]));
    const float tolerance = 1e-5f * std::max(largest, 1e-30f);
    size_t wrong = 0;
    for (uint64_t c = 0; c < out.channels; ++c)
      for (uint64_t y = 0; y < out.rows; ++y)
        for (uint64_t x = 0; x < out.cols; ++x) {
          const float got = output.ptr()[hwc(out, c, y, x)];
          const float want = expected[nchw(out, c, y, x)];
          if (!(std::abs(got - want) <= tolerance) && wrong++ < 5) {
            ADD_FAILURE() << "(" << c << ", " << y << ", " << x << "): " << got << " against " << want;
          }
        }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace twins_test
