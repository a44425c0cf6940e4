// The real face detectors: the short-range model against the same network in
// ONNX form on ONNX Runtime, its scores on a face, resizing, and the
// full-range model.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "tflite/interpreter.h"
#include "tflite/tflite_test_support.h"

namespace tflite_real_model_test {

using namespace tflite_testing;
using tflite::kTfLiteOk;

std::string shortRange() {
  return std::string(VUD_TFLITE_FACE_MODELS) + "/face_detection_short_range.tflite";
}
std::string fullRange() {
  return std::string(VUD_TFLITE_FACE_MODELS) + "/face_detection_full_range.tflite";
}
std::string frontNetwork() {
  return std::string(VUD_TFLITE_BLAZEFACE) + "/face_detection_front_128x128_barracuda.onnx";
}

// A square cut of a picture, resized to side x side, RGB in [-1, 1].
std::vector<float> crop(const std::string& picture, cv::Rect cut, int side) {
  // IMREAD_COLOR gives three channels in BGR order, which is why the channels are swapped further
  // down.
  const cv::Mat image =
      cv::imread(std::string(VUD_TFLITE_PICTURES) + "/" + picture, cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << picture;
  // ASSERT cannot be used in a function that returns a value, so a missing picture is recorded as
  // a failure and zeros of the full size are returned. The callers' copies into the input tensor
  // then still have the right length.
  if (image.empty()) return std::vector<float>(static_cast<size_t>(side) * side * 3);
  cv::Mat resized, rgb, scaled;
  cv::resize(image(cut), resized, cv::Size(side, side), 0, 0, cv::INTER_AREA);
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  // Maps a byte v to v / 127.5 - 1, so 0 becomes -1 and 255 becomes 1.
  rgb.convertTo(scaled, CV_32FC3, 1.0 / 127.5, -1.0);
  // convertTo allocates `scaled` afresh, so its rows are contiguous and one pointer range covers
  // the whole image.
  return std::vector<float>(scaled.ptr<float>(),
                            scaled.ptr<float>() + static_cast<size_t>(side) * side * 3);
}

// The face of astronaut.png lies in about x 180..270, y 80..180.
const cv::Rect kAstronautCut(125, 25, 200, 200);
const cv::Rect kAstronautWideCut(75, 0, 300, 300);
const cv::Rect kChelseaCut(75, 0, 300, 300);

class TfliteRealModel : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The full-range model is not looked for
    // here; its own test does that.
    if (!exists(shortRange()) || !exists(frontNetwork()))
      GTEST_SKIP() << "the face detectors are missing (" << VUD_TFLITE_FACE_MODELS << ", "
                   << VUD_TFLITE_BLAZEFACE << "); run scripts/setup.sh";
  }
};

// The anchors of the short-range model: 2 per cell of a 16 x 16 grid, then 6
// per cell of an 8 x 8 grid; centres in [0, 1].
cv::Point2f shortRangeAnchor(int index) {
  // The first grid holds 16 * 16 * 2 = 512 anchors. Index 300 is cell 150, column 6 and row 9, so
  // its centre is (6.5 / 16, 9.5 / 16), about (0.41, 0.59).
  if (index < 512) {
    const int cell = index / 2;
    return {(cell % 16 + 0.5f) / 16, (cell / 16 + 0.5f) / 16};
  }
  // The remaining 8 * 8 * 6 = 384 anchors bring the total to 896. Index 700 is cell 188 / 6 = 31,
  // column 7 and row 3, centred at (7.5 / 8, 3.5 / 8).
  const int cell = (index - 512) / 6;
  return {(cell % 8 + 0.5f) / 8, (cell / 8 + 0.5f) / 8};
}

// The scores are raw values before the sigmoid. The sigmoid is increasing, so the largest raw
// score is also the most probable one, and only the winner is converted for `best`. On a tie the
// lowest index wins.
int bestAnchor(const tflite::TfLiteTensor* scores, float* best) {
  const size_t count = scores->bytes / sizeof(float);
  const auto at = std::max_element(scores->data.f, scores->data.f + count) - scores->data.f;
  *best = 1.0f / (1.0f + std::exp(-scores->data.f[at]));
  return static_cast<int>(at);
}

TEST_F(TfliteRealModel, ShortRangeEqualsTheFrontNetworkOnOnnxRuntime) {
  Loaded loaded(shortRange());
  ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  const tflite::TfLiteTensor* regressors = loaded.output(0);
  const tflite::TfLiteTensor* classificators = loaded.output(1);
  // The names pin the output order, since everything below relies on boxes being output 0 and
  // scores output 1.
  ASSERT_STREQ(regressors->name, "regressors");
  ASSERT_STREQ(classificators->name, "classificators");

  std::vector<float> noise(128 * 128 * 3);
  std::mt19937 random(80);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : noise) v = value(random);
  struct Case {
    const char* why;
    std::vector<float> input;
  };
  std::vector<Case> cases = {{"astronaut", crop("astronaut.png", kAstronautCut, 128)},
                             {"chelsea", crop("chelsea.png", kChelseaCut, 128)},
                             {"noise", noise}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::copy(c.input.begin(), c.input.end(), loaded.input());
    ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
    // The front network's outputs: scores 512 + 384, then boxes 512 + 384.
    const std::vector<float> want = runOnnx(frontNetwork(), c.input, 896 * 17);
    // Each of the 896 anchors has one score and 16 box values. runOnnx returns an empty vector on
    // a size mismatch, so stopping here keeps the offsets below inside `want`.
    ASSERT_EQ(want.size(), 896u * 17);
    // The two networks order their outputs differently: the scores come first in `want`, so the
    // boxes start at offset 896.
    const double scores = relativeDifference(classificators->data.f, want.data(), 896);
    const double boxes = relativeDifference(regressors->data.f, want.data() + 896, 896 * 16);
    // The tolerance is relative to the largest wanted magnitude, not to each element: if that were
    // 50, any single value could be off by 0.005.
    EXPECT_LE(scores, 1e-4);
    EXPECT_LE(boxes, 1e-4);
    std::printf("%s: relative differences scores %.3g boxes %.3g\n", c.why, scores, boxes);
  }

  // The loop ended on noise, so the astronaut has to be run again before its scores can be read.
  std::copy(cases[0].input.begin(), cases[0].input.end(), loaded.input());
  ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
  float score = 0;
  const int best = bestAnchor(classificators, &score);
  EXPECT_GT(score, 0.5f);
  // Taking the cut's corner (125, 25) from the face's range gives x 55..145 and y 55..155 out of
  // 200, the rectangle used below. Only the anchor's centre is tested; the box regressors are not
  // decoded.
  const cv::Point2f anchor = shortRangeAnchor(best);
  // The face's box in the cut's unit square.
  EXPECT_TRUE(cv::Rect2f(55 / 200.f, 55 / 200.f, 90 / 200.f, 100 / 200.f).contains(anchor))
      << anchor << " score " << score;
}

TEST_F(TfliteRealModel, ThreadCountsGiveIdenticalOutputs) {
  const std::vector<float> input = crop("astronaut.png", kAstronautCut, 128);
  std::vector<std::vector<float>> results;
  for (int threads : {1, 2, 4}) {
    Loaded loaded(shortRange(), threads);
    ASSERT_NE(loaded.interpreter, nullptr);
    std::copy(input.begin(), input.end(), loaded.input());
    ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
    std::vector<float> both;
    // Both outputs are joined into one vector, so a single comparison covers boxes and scores;
    // bytes / 4 is the float count.
    for (int k : {0, 1})
      both.insert(both.end(), loaded.output(k)->data.f,
                  loaded.output(k)->data.f + loaded.output(k)->bytes / 4);
    results.push_back(both);
  }
  // Exact equality, with no tolerance: splitting the work among threads must not change even the
  // last bit.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(TfliteRealModel, ShortRangeResizedTo256AndBack) {
  Loaded loaded(shortRange());
  ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  auto& interpreter = *loaded.interpreter;
  const std::vector<float> small = crop("astronaut.png", kAstronautCut, 128);
  // Looks up the input and output tensors on each call, so no data pointer is carried across a
  // resize.
  auto scores = [&] {
    std::copy(small.begin(), small.end(), loaded.input());
    EXPECT_EQ(interpreter.Invoke(), kTfLiteOk);
    const tflite::TfLiteTensor* out = loaded.output(1);
    return std::vector<float>(out->data.f, out->data.f + out->bytes / sizeof(float));
  };
  const std::vector<float> before = scores();
  // A resize only takes effect through AllocateTensors, which must succeed before the larger input
  // is written.
  ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 256, 256, 3}), kTfLiteOk);
  ASSERT_EQ(interpreter.AllocateTensors(), kTfLiteOk) << loaded.reporter.all();
  const std::vector<float> input = crop("astronaut.png", kAstronautWideCut, 256);
  std::copy(input.begin(), input.end(), loaded.input());
  ASSERT_EQ(interpreter.Invoke(), kTfLiteOk);
  const auto dims = [](const tflite::TfLiteTensor* t) {
    return std::vector<int>(t->dims->data, t->dims->data + t->dims->size);
  };
  // Doubling the side doubles both grids: 32 * 32 * 2 + 16 * 16 * 6 = 2048 + 1536 = 3584 anchors.
  EXPECT_EQ(dims(loaded.output(0)), (std::vector<int>{1, 3584, 16}));
  EXPECT_EQ(dims(loaded.output(1)), (std::vector<int>{1, 3584, 1}));

  // Back at 128 the constants folded and packed at the first plan still hold.
  ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 128, 128, 3}), kTfLiteOk);
  ASSERT_EQ(interpreter.AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(scores(), before);
}

TEST_F(TfliteRealModel, FullRangeFindsTheFace) {
  // The fixture checks only the short-range files, so this model needs its own check.
  if (!exists(fullRange())) GTEST_SKIP() << "the full-range model is missing";
  Loaded loaded(fullRange(), 2);
  ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  const std::vector<float> input = crop("astronaut.png", kAstronautWideCut, 192);
  std::copy(input.begin(), input.end(), loaded.input());
  ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
  float score = 0;
  const int best = bestAnchor(loaded.output(1), &score);
  // One anchor per cell of a 48 x 48 grid.
  const cv::Point2f anchor((best % 48 + 0.5f) / 48, (best / 48 + 0.5f) / 48);
  EXPECT_GT(score, 0.5f);
  // The wide cut starts at (75, 0), so the face spans x 105..195 and y 80..180 out of 300. Index
  // 984, for example, is column 24 and row 20, centred near (0.51, 0.43), which lies inside.
  EXPECT_TRUE(cv::Rect2f(105 / 300.f, 80 / 300.f, 90 / 300.f, 100 / 300.f).contains(anchor))
      << anchor << " score " << score;
}

}  // namespace tflite_real_model_test
