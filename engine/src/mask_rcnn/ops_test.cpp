// The region operations: crops against numpy's, quantisation, box decoding,
// pooling over a pyramid and suppression.
#include "mask_rcnn/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "mask_rcnn/mask_rcnn_test_support.h"

namespace mask_rcnn_ops_test {

using namespace mask_rcnn_testing;
using vud::processing::FPNTensor;
using vud::processing::ops::applyDeltas;
using vud::processing::ops::cropAndResize;
using vud::processing::ops::cropAndResizeWithQuantization;
using vud::processing::ops::dequantize;
using vud::processing::ops::NMS;
using vud::processing::ops::quantize;
using vud::processing::ops::ROIAlign;
using Box = cv::Rect_<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One map of the generator's references with its cases.
struct CropReference {
  int height = 0, width = 0, channels = 0;
  float extrapolation = 0;
  std::vector<float> map;
  struct Case {
    int crop_height, crop_width;
    Box box;
    std::vector<float> expected;
  };
  std::vector<Case> cases;

  explicit CropReference(const std::string& path) {
    const std::vector<char> bytes = readBytes(path);
    size_t at = 0;
    auto read = [&](void* into, size_t size) {
      if (at + size > bytes.size()) throw std::runtime_error("short reference " + path);
      std::memcpy(into, bytes.data() + at, size);
      at += size;
    };
    int32_t count = 0;
    read(&height, 4);
    read(&width, 4);
    read(&channels, 4);
    read(&count, 4);
    read(&extrapolation, 4);
    map.resize(static_cast<size_t>(height * width * channels));
    read(map.data(), map.size() * 4);
    for (int32_t k = 0; k < count; ++k) {
      Case c{};
      read(&c.crop_height, 4);
      read(&c.crop_width, 4);
      float box[4];
      read(box, sizeof box);
      c.box = Box(box[0], box[1], box[2], box[3]);
      c.expected.resize(static_cast<size_t>(c.crop_height * c.crop_width * channels));
      read(c.expected.data(), c.expected.size() * 4);
      cases.push_back(std::move(c));
    }
  }
};

TEST(MaskRcnnCrop, AgreesWithNumpyOnRandomMaps) {
  for (const char* file : {"crop_and_resize_0.bin", "crop_and_resize_1.bin"}) {
    const CropReference reference(modelPath(file));
    ASSERT_FALSE(reference.cases.empty()) << file;
    size_t outside = 0;
    for (const auto& c : reference.cases) {
      SCOPED_TRACE(::testing::Message() << file << " crop " << c.crop_height << " x "
                                        << c.crop_width << " box " << c.box);
      std::vector<float> got(c.expected.size(), kNaN);
      cropAndResize(c.box, reference.map.data(), reference.height, reference.width,
                    reference.channels, got.data(), c.crop_height, c.crop_width,
                    reference.extrapolation);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], c.expected[i], 1e-5) << i;
        outside += c.expected[i] == reference.extrapolation;
      }
    }
    EXPECT_GT(outside, 0u) << "the references reach outside the map";
  }
}

TEST(MaskRcnnCrop, OneSampleTakesTheCentreAndTwoTheEdges) {
  // value = 10 · row + column, which bilinear sampling reproduces.
  constexpr int kHeight = 5, kWidth = 9;
  std::vector<float> map(kHeight * kWidth);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) map[static_cast<size_t>(r * kWidth + c)] = 10.0f * r + c;
  // Rows 0.5 .. 0.75 (pixels 2 .. 3), columns 0.25 .. 0.75 (pixels 2 .. 6).
  const Box box(0.25f, 0.5f, 0.5f, 0.25f);
  struct Case {
    int height, width;
    std::vector<float> expected;
    const char* why;
  };
  const Case kCases[] = {
      {1, 1, {29.0f}, "the centre: row 2.5, column 4"},
      {2, 2, {22.0f, 26.0f, 32.0f, 36.0f}, "the four corners"},
      {1, 2, {27.0f, 31.0f}, "the centre row at both edge columns"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<float> got(c.expected.size());
    cropAndResize(box, map.data(), kHeight, kWidth, 1, got.data(), c.height, c.width, -1.0f);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-5) << i;
  }
}

TEST(MaskRcnnCrop, BoxesWithoutAPlaceInTheMapGiveTheExtrapolationValue) {
  const std::vector<float> map(4 * 4 * 2, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Box box;
    const char* why;
  };
  const Case kCases[] = {
      {{kNaN, 0.2f, 0.5f, 0.5f}, "a NaN corner"},
      {{0.2f, 0.2f, kNaN, kNaN}, "a NaN size"},
      {{0.2f, -inf, 0.5f, inf}, "an infinite box"},
      {{0.2f, 0.2f, inf, 0.5f}, "an infinite width"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<float> got(3 * 3 * 2, 0.0f);
    cropAndResize(c.box, map.data(), 4, 4, 2, got.data(), 3, 3, -2.0f);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], -2.0f) << i;
  }
}

TEST(MaskRcnnCrop, QuantisedCropStoresEachSampleQuantisedAndTheZeroPointOutside) {
  const CropReference reference(modelPath("crop_and_resize_0.bin"));
  constexpr double kScale = 0.01;
  constexpr size_t kZeroPoint = 120;
  const int zero_point = kZeroPoint;
  size_t outside = 0;
  for (const auto& c : reference.cases) {
    SCOPED_TRACE(::testing::Message() << c.crop_height << " x " << c.crop_width << " " << c.box);
    const size_t count = c.expected.size();
    std::vector<float> samples(count);
    cropAndResize(c.box, reference.map.data(), reference.height, reference.width,
                  reference.channels, samples.data(), c.crop_height, c.crop_width, kNaN);
    std::vector<uint8_t> got(count, 7);
    cropAndResizeWithQuantization(c.box, reference.map.data(), reference.height, reference.width,
                                  reference.channels, got.data(), c.crop_height, c.crop_width,
                                  kScale, kZeroPoint, 0);
    for (size_t i = 0; i < count; ++i) {
      if (std::isnan(samples[i])) {
        ++outside;
        ASSERT_EQ(got[i], kZeroPoint) << i;
        continue;
      }
      uint8_t want;
      quantize(&want, &samples[i], kScale, zero_point, 1);
      ASSERT_EQ(got[i], want) << i << " sample " << samples[i];
    }
  }
  EXPECT_GT(outside, 0u);
}

TEST(MaskRcnnQuantize, RoundsHalfUpSaturatesAndInverts) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    double scale;
    int zero_point;
    uint8_t stored;
    const char* why;
  };
  const Case kCases[] = {
      {255.6f, 1.0, 0, 255, "255.6 + 0.5 rounds down to 256, which saturates"},
      {-0.6f, 1.0, 0, 0, "-0.6 + 0.5 rounds down to -1"},
      {3.5f, 1.0, 0, 4, "a half goes up"},
      {2.49f, 1.0, 0, 2, "below a half goes down"},
      {kNaN, 1.0, 0, 0, "not a number"},
      {inf, 1.0, 0, 255, "infinity"},
      {-inf, 1.0, 0, 0, "minus infinity"},
      {245.6f, 1.0, 10, 255, "255.6 through the zero point"},
      {1.0f, 0.5, 10, 12, "scale and zero point: 2 + 10"},
      {-2.5f, 0.5, 10, 5, "below the zero point"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    uint8_t stored = 99;
    quantize(&stored, &c.value, c.scale, c.zero_point, 1);
    EXPECT_EQ(int{stored}, int{c.stored});
  }

  std::vector<uint8_t> bytes(256);
  for (int q = 0; q < 256; ++q) bytes[static_cast<size_t>(q)] = static_cast<uint8_t>(q);
  std::vector<float> real(256);
  dequantize(bytes.data(), real.data(), 0.25f, 100, bytes.size());
  EXPECT_EQ(real[0], -25.0f);
  EXPECT_EQ(real[200], 25.0f);
  std::vector<uint8_t> again(256);
  quantize(again.data(), real.data(), 0.25, 100, real.size());
  EXPECT_EQ(again, bytes);
}

TEST(MaskRcnnDeltas, DecodeAndClipToTheWindow) {
  const float zero[4] = {0, 0, 0, 0};
  const float moved[4] = {1.0f, 2.0f, 0.0f, 5.0f * std::log(2.0f)};  // dy, dx, dh, dw
  const float far_left[4] = {0, -40.0f, 0, 0};
  const float far_up[4] = {-40.0f, 0, 0, 0};
  const float overflowing[4] = {0, 0, 0, 1e4f};  // exp(2000): infinitely wide, edges NaN
  const float not_a_number[4] = {kNaN, 0, 0, 0};
  const Box whole(0, 0, 1, 1);
  struct Case {
    Box anchor;
    const float* deltas;
    Box window;
    Box expected;
    const char* why;
  };
  const Case kCases[] = {
      {{0.25f, 0.5f, 0.5f, 0.75f},
       zero,
       whole,
       {0.25f, 0.5f, 0.5f, 0.5f},
       "no deltas: the anchor, clipped at the bottom"},
      {{0.25f, 0.25f, 0.5f, 0.5f},
       zero,
       {0.5f, 0, 0.5f, 1},
       {0.5f, 0.25f, 0.25f, 0.5f},
       "no deltas: clipped to a window on the right"},
      {{0, 0, 1, 1},
       moved,
       whole,
       {0, 0.1f, 1, 0.9f},
       "centre (0.7, 0.6), twice as wide: -0.3 .. 1.7 by 0.1 .. 1.1, clipped"},
      {{0.1f, 0.1f, 0.2f, 0.2f},
       far_left,
       {0.5f, 0, 0.5f, 1},
       {0, 0, 0, 0},
       "wholly left of the window"},
      {{0.1f, 0.1f, 0.2f, 0.2f}, far_up, whole, {0, 0, 0, 0}, "wholly above the window"},
      {{0.1f, 0.1f, 0.2f, 0.2f}, overflowing, whole, {0, 0, 0, 0}, "a width that overflows"},
      {{0.1f, 0.1f, 0.2f, 0.2f}, not_a_number, whole, {0, 0, 0, 0}, "a NaN delta"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Box got = applyDeltas(c.anchor, c.deltas, 0.1f, 0.1f, 0.2f, 0.2f, c.window);
    EXPECT_NEAR(got.x, c.expected.x, 1e-6);
    EXPECT_NEAR(got.y, c.expected.y, 1e-6);
    EXPECT_NEAR(got.width, c.expected.width, 1e-6);
    EXPECT_NEAR(got.height, c.expected.height, 1e-6);
  }

  // The list form decodes anchors[indices[j]] with the deltas at 4 · indices[j].
  const std::vector<Box> anchors = {
      {0.1f, 0.1f, 0.2f, 0.2f}, {0.5f, 0.5f, 0.3f, 0.1f}, {0, 0, 1, 1}};
  const float deltas[12] = {0.1f, 0.2f,  0.3f, 0.4f, -0.5f, 0.5f,
                            1.0f, -1.0f, 1.0f, 2.0f, 0.0f,  3.0f};
  const std::vector<size_t> indices = {2, 0, 2, 1};
  const std::vector<Box> boxes =
      applyDeltas(anchors, indices, deltas, 0.1f, 0.1f, 0.2f, 0.2f, whole);
  ASSERT_EQ(boxes.size(), indices.size());
  for (size_t j = 0; j < indices.size(); ++j)
    EXPECT_EQ(boxes[j], applyDeltas(anchors[indices[j]], deltas + 4 * indices[j], 0.1f, 0.1f, 0.2f,
                                    0.2f, whole))
        << j;
}

// A target tensor of the test's own: dims, type, quantisation and bytes.
struct Target {
  tflite::TfLiteTensor tensor{};
  std::vector<char> bytes;

  Target(std::vector<int> dims, tflite::TfLiteType type, float scale = 0, int zero_point = 0) {
    tensor.type = type;
    tensor.dims = tflite::TfLiteIntArrayCreate(static_cast<int>(dims.size()));
    std::copy(dims.begin(), dims.end(), tensor.dims->data);
    size_t count = 1;
    for (int d : dims) count *= static_cast<size_t>(d);
    tensor.bytes = count * tflite::TfLiteTypeSize(type);
    bytes.assign(tensor.bytes, '\x5a');
    tensor.data.raw = bytes.data();
    tensor.params = {scale, zero_point};
  }
  ~Target() { tflite::TfLiteIntArrayFree(tensor.dims); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::vector<float> floats() const {
    return std::vector<float>(tensor.data.f, tensor.data.f + tensor.bytes / sizeof(float));
  }
};

// The pyramid model's four float levels (32, 16, 8 and 4 pixels a side, 2
// channels), level k filled with k + 1.
struct Pyramid {
  std::shared_ptr<vud::processing::utils::TFLiteProxy> proxy = loadProxy("pyramid.tflite");
  std::vector<FPNTensor> levels;

  Pyramid() {
    for (int k = 0; k < 4; ++k) {
      const std::string name = "level" + std::to_string(k);
      const FPNTensor level = fpn(name);
      std::vector<float> values(static_cast<size_t>(level.width * level.height * 2), k + 1.0f);
      proxy->fillTensor(name, values.data());
      levels.push_back(level);
    }
  }
  FPNTensor fpn(const std::string& name) const {
    const tflite::TfLiteTensor* t = proxy->tensors.at(name);
    return {proxy->indices.at(name), t, t->dims->data[2], t->dims->data[1]};
  }
};

TEST(MaskRcnnRoiAlign, BoxSizePicksTheLevel) {
  const Pyramid pyramid;
  struct Case {
    Box box;
    float level_value;  // level index + 1
    const char* why;
  };
  const Case kCases[] = {
      {{0.2f, 0.2f, 0.6f, 0.6f}, 4, "0.6 a side: the coarsest, index 3"},
      {{0.2f, 0.2f, 0.5f, 0.5f}, 4, "half the image a side: still index 3"},
      {{0.2f, 0.2f, 0.3f, 0.3f}, 3, "0.3: index 2"},
      {{0.2f, 0.2f, 0.2f, 0.2f}, 2, "0.2: index 1"},
      {{0.2f, 0.2f, 0.1f, 0.1f}, 1, "0.1: index 0"},
      {{0.2f, 0.2f, 0.001f, 0.001f}, 1, "far smaller: clamped to index 0"},
      {{0.2f, 0.2f, 0.0f, 0.5f}, 1, "zero area: index 0"},
      {{0.0f, 0.0f, 0.9f, 0.8f}, 4, "most of the image: index 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Target target({1, 7, 7, 2}, tflite::kTfLiteFloat32);
    ROIAlign(c.box, &target.tensor, pyramid.levels, pyramid.proxy, false);
    for (float v : target.floats()) ASSERT_NEAR(v, c.level_value, 1e-6);
  }
}

TEST(MaskRcnnRoiAlign, PooledSizeFromTheTargetsRankAndType) {
  const Pyramid pyramid;
  const Box inside(0.2f, 0.2f, 0.1f, 0.1f);         // level 0, value 1
  const Box reaching_out(0.9f, 0.7f, 0.02f, 0.6f);  // level 0, rows 0.7 .. 1.3

  Target five({1, 1, 3, 5, 2}, tflite::kTfLiteFloat32);
  ROIAlign(inside, &five.tensor, pyramid.levels, pyramid.proxy, false);
  EXPECT_EQ(five.floats(), std::vector<float>(30, 1.0f));

  // 1 / 0.5 + 20 inside, the zero point outside.
  Target bytes({1, 4, 4, 2}, tflite::kTfLiteUInt8, 0.5f, 20);
  ROIAlign(inside, &bytes.tensor, pyramid.levels, pyramid.proxy, false);
  for (size_t i = 0; i < bytes.tensor.bytes; ++i) ASSERT_EQ(bytes.tensor.data.uint8[i], 22) << i;
  ROIAlign(reaching_out, &bytes.tensor, pyramid.levels, pyramid.proxy, false);
  size_t outside = 0;
  for (size_t i = 0; i < bytes.tensor.bytes; ++i) {
    const uint8_t q = bytes.tensor.data.uint8[i];
    ASSERT_TRUE(q == 20 || q == 22) << i << ": " << int{q};
    outside += q == 20;
  }
  EXPECT_EQ(outside, 16u) << "the lower half of the rows lies below the image";
}

TEST(MaskRcnnRoiAlign, RefusalsWriteNothing) {
  const Pyramid pyramid;
  const Box box(0.2f, 0.2f, 0.3f, 0.3f);
  struct Case {
    std::vector<int> dims;
    tflite::TfLiteType type;
    std::vector<FPNTensor> levels;
    std::string message;
  };
  const Case kCases[] = {
      {{7, 7, 2}, tflite::kTfLiteFloat32, pyramid.levels, "Not able to deduct pooling size"},
      {{1, 1, 1, 7, 7, 2},
       tflite::kTfLiteFloat32,
       pyramid.levels,
       "Not able to deduct pooling size"},
      {{1, 7, 7, 2},
       tflite::kTfLiteInt32,
       pyramid.levels,
       "Invalid target tensor type in ROIAlign operation"},
      {{1, 7, 7, 2}, tflite::kTfLiteFloat32, {}, "ROIAlign needs at least one pyramid level"},
      {{1, 7, 7, 1},
       tflite::kTfLiteUInt8,
       pyramid.levels,
       "ROIAlign: the target [1, 7, 7, 1] does not hold a 7 x 7 crop of 2 channels"},
      {{1, 1, 7, 7, 3},
       tflite::kTfLiteFloat32,
       pyramid.levels,
       "ROIAlign: the target [1, 1, 7, 7, 3] does not hold a 7 x 7 crop of 2 channels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    Target target(c.dims, c.type);
    const std::vector<char> before = target.bytes;
    EXPECT_EQ(runtimeError([&] { ROIAlign(box, &target.tensor, c.levels, pyramid.proxy, false); }),
              c.message);
    EXPECT_EQ(target.bytes, before);
  }
}

TEST(MaskRcnnRoiAlign, ByteLevelIsDequantisedOnEveryCallAndVerboseNamesIt) {
  const Pyramid pyramid;
  const FPNTensor level = pyramid.fpn("level_u8");  // scale 0.1, zero point 3
  tflite::TfLiteTensor* bytes = pyramid.proxy->interpreter->tensor(level.tfliteId);
  Target target({1, 2, 2, 2}, tflite::kTfLiteFloat32);
  for (uint8_t q : {13, 23, 3}) {
    std::memset(bytes->data.raw, q, bytes->bytes);
    ROIAlign({0.25f, 0.25f, 0.5f, 0.5f}, &target.tensor, {level}, pyramid.proxy, false);
    for (float v : target.floats()) ASSERT_NEAR(v, 0.1f * (q - 3), 1e-6) << int{q};
  }

  ClogCapture clog;
  ROIAlign({0.2f, 0.2f, 0.6f, 0.6f}, &target.tensor, pyramid.levels, pyramid.proxy, true);
  EXPECT_EQ(clog.text(), "fpn level 3...with size [4 x 4] and tflite id " +
                             std::to_string(pyramid.levels[3].tfliteId) + "...");
}

TEST(MaskRcnnNms, KeepsTheBestOfEachOverlapInScoreOrder) {
  const Box a(0, 0, 0.5f, 0.5f);
  struct Case {
    std::vector<Box> boxes;
    std::vector<float> scores;
    size_t max_count;
    float overlap;
    float min_score;
    std::vector<size_t> kept;
    const char* why;
  };
  const std::vector<Box> apart = {
      {0, 0, 0.1f, 0.1f}, {0.2f, 0, 0.1f, 0.1f}, {0.4f, 0, 0.1f, 0.1f}, {0.6f, 0, 0.1f, 0.1f}};
  const Case kCases[] = {
      {{a, a}, {0.9f, 0.8f}, 0, 0.5f, 0.0f, {}, "a maximum count of 0"},
      {{}, {}, 10, 0.5f, 0.0f, {}, "no boxes"},
      {{a, a}, {0.5f, 0.2f}, 10, 0.5f, 0.5f, {}, "every score at or below the threshold"},
      {{a, a}, {0.3f, 0.9f}, 10, 0.5f, 0.0f, {1}, "identical boxes: the higher score stays"},
      {{a, {0.5f, 0, 0.5f, 0.5f}},
       {0.8f, 0.9f},
       10,
       0.0f,
       0.0f,
       {1, 0},
       "touching along an edge never suppresses"},
      {{a, {0, 0, 0.25f, 0.5f}},
       {0.9f, 0.8f},
       10,
       0.5f,
       0.0f,
       {0, 1},
       "an overlap of exactly the threshold stays"},
      {{a, {0, 0, 0.25f, 0.5f}}, {0.9f, 0.8f}, 10, 0.49f, 0.0f, {0}, "just above the threshold"},
      {apart, {0.2f, 0.9f, 0.5f, 0.7f}, 10, 0.5f, 0.0f, {1, 3, 2, 0}, "descending score order"},
      {apart, {0.2f, 0.9f, 0.5f, 0.7f}, 2, 0.5f, 0.0f, {1, 3}, "the best two"},
      {apart, {0.2f, 0.9f, 0.5f, 0.7f}, 10, 0.5f, 0.3f, {1, 3, 2}, "a score threshold"},
      {{{0, 0, 0.4f, 0.4f}, {0.1f, 0, 0.4f, 0.4f}, {0.2f, 0, 0.4f, 0.4f}},
       {0.9f, 0.8f, 0.7f},
       10,
       0.5f,
       0.0f,
       {0, 2},
       "the middle box goes, so it cannot suppress the last (0.6 with it, 0.33 with the first)"},
      {{{0.5f, 0.5f, 5e-4f, 5e-4f}, {0.5f, 0.5f, 5e-4f, 5e-4f}},
       {0.9f, 0.8f},
       10,
       0.5f,
       0.0f,
       {0, 1},
       "an intersection of at most 1e-6 is none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(NMS(c.boxes, c.scores, c.max_count, c.overlap, c.min_score), c.kept);
  }
}

}  // namespace mask_rcnn_ops_test
