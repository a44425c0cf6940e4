/*
 * Scores how live a face looks with two networks and compares the mean of their answers with a
 * threshold. The estimator clips the key points' box to the image, cuts it to a square and passes
 * it to the model. For each network the model takes its own scaled crop, resizes it to the
 * network's input and turns the outputs into probabilities. Both networks are read from one file
 * at construction, and their sizes are checked then because the later copies rely on them.
 */
#include "liveness/liveness_2d_v2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "liveness/ir_liveness_model.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rect_scale.h"

namespace vud {

namespace {

// Outputs beyond the third are ignored, and the softmax runs over these three only.
constexpr int kScoresRead = 3;
// Here index 1 means live, whereas in liveness_2d_v1.cpp class 1 is the attack.
constexpr int kLiveClass = 1;

// A network the crop and the scores fit: a larger input would read past
// the crop, fewer outputs past the scores.
void checkNetwork(const cnn::Module& cnn) {
  const cnn::Size input{3, Liveness2DModelV2::input_size, Liveness2DModelV2::input_size};
  if (cnn.input_size() == input && cnn.output_size().total() >= kScoresRead) return;
  utils::rassert::failHint(
      "cnn->input_size() == Size(3, 80, 80) && output values >= 3",
      "Liveness2DModelV2: each network must take 3 x 80 x 80 and give at least 3 values", "",
      0x2b0c6e51);
}

}  // namespace

Liveness2DModelV2::Liveness2DModelV2(const std::string& model_path, const std::string& key_name,
                                     const cnn::LoadCNNParams& params)
    : _load_params(params) {
  KeyedModelFile file(model_path, key_name, 0xb3a7a853);
  utils::binaryio::bifstream& bfile = file.stream();
  // The networks lie one after the other in the same stream, so the order of the loads decides
  // which one is paired with which crop scale.
  _first = cnn::loadCNN(bfile, params);
  checkNetwork(*_first);
  _second = cnn::loadCNN(bfile, params);
  checkNetwork(*_second);
}

void Liveness2DModelV2::getEncriptionKey(const std::string& name, unsigned long& length,
                                         const unsigned char*& key) {
  IRLivenessModel::getEncriptionKey(name, length, key);
}

float Liveness2DModelV2::run_estimate(const cv::Mat& image, const cv::Rect& detection) const {
  RASSERT(detection.width == detection.height, 0xa202866c);
  const cnn::Module* networks[2] = {_first.get(), _second.get()};
  float live[2];
  for (int k = 0; k < 2; ++k) {
    const cv::Rect box = getRectScale(detection, cv::Size(image.cols, image.rows), crop_scales[k]);
    cv::Mat crop;
    cv::resize(image(box), crop, cv::Size(input_size, input_size), 0, 0, cv::INTER_LINEAR);
    if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2BGR);
    crop.convertTo(crop, CV_32FC3, 1, 0);
    live[k] = model_predict(*networks[k], crop).at(kLiveClass);
  }
  return (live[0] + live[1]) * 0.5f;
}

std::vector<float> Liveness2DModelV2::model_predict(const cnn::Module& cnn,
                                                    const cv::Mat& img) const {
  RASSERT(img.rows == input_size && img.cols == input_size, 0x16f71788);
  RASSERT(img.type() == CV_32FC3, 0xc6abd319);
  // The copy below is one block, which gaps between rows would break. Together with the size and
  // type checks this fixes its length at 3 * 80 * 80 = 19200 floats.
  RASSERT(img.isContinuous(), 0x7e09bf65);
  cnn::Data input;
  input.resize(cnn.input_size(), &_allocator);
  // The constructor made sure the input holds exactly the crop.
  std::memcpy(input.ptr(), img.ptr<float>(), cnn.input_size().total() * sizeof(float));
  cnn::Data output;
  cnn.forward(input, output, &_allocator);
  return softmax(std::vector<float>(output.ptr(), output.ptr() + kScoresRead));
}

// Taking the largest value out first keeps the exponents at or below 0. Three inputs of 1000 give
// sum = 3, shift = 1000 + ln 3 and 1/3 each, where exp(1000) would overflow. A NaN input is passed
// over by std::max but makes sum NaN, and with it each result.
std::vector<float> Liveness2DModelV2::softmax(const std::vector<float>& v) {
  float largest = -std::numeric_limits<float>::infinity();
  for (const float x : v) largest = std::max(largest, x);
  double sum = 0;
  for (const float x : v) sum += std::exp(static_cast<double>(x - largest));
  const double shift = std::log(sum) + largest;
  std::vector<float> result;
  result.reserve(v.size());
  for (const float x : v) result.push_back(static_cast<float>(std::exp(x - shift)));
  return result;
}

}  // namespace vud

namespace deze::facerec {

Liveness2DEstimatorV2::Liveness2DEstimatorV2(const OverriddenConfig& config,
                                             const std::string& sdk_root) {
  const std::string filepath = config.getString("liveness_2d_data");
  const std::string liveness_2d_impl = config.getString("liveness_2d_impl");
  _score_threshold = static_cast<float>(config.getDouble("liveness_2d_score_threshold"));
  checkConfig(!filepath.empty(), "!filepath.empty()", "liveness_2d_data", kNonEmpty, 0xac3e46c1);
  checkConfig(!liveness_2d_impl.empty(), "!liveness_2d_impl.empty()", "liveness_2d_impl", kNonEmpty,
              0x1b14c57c);
  checkConfig(_score_threshold > 0, "_score_threshold > 0", "liveness_2d_score_threshold",
              kAboveZero, 0xdebc0dcb);
  // The score is a mean of two probabilities and cannot exceed 1, so with the strict comparison in
  // estimate a threshold of 1 would make each sample FAKE.
  checkConfig(_score_threshold < 1, "_score_threshold < 1", "liveness_2d_score_threshold",
              kBelowOne, 0xc4953597);
  _model = std::make_shared<vud::Liveness2DModelV2>(sdk_root + filepath, liveness_2d_impl,
                                                    loadParams(config));
}

std::pair<Liveness2DEstimator::Liveness, float> Liveness2DEstimatorV2::estimate(
    const RawSampleImpl& sample) const {
  const RawSample& raw = RawSample::cast(sample);
  const cv::Mat view = raw.getImage()->getBGRorGray();
  const std::vector<cv::Point2d> points = raw.getKeypoints().getAllCvPoints();
  const auto rows = static_cast<float>(view.rows), cols = static_cast<float>(view.cols);

  // The key points' box, clipped to the image.
  float xmin = 1000000, ymin = 1000000, xmax = 0, ymax = 0;
  for (const cv::Point2d& p : points) {
    const auto x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    xmin = std::max(std::min(xmin, x), 0.f);
    xmax = std::min(std::max(xmax, x), cols - 1);
    ymin = std::max(std::min(ymin, y), 0.f);
    ymax = std::min(std::max(ymax, y), rows - 1);
  }
  // Its square: the shorter side from the top left corner.
  const auto side = static_cast<int>(xmax - xmin <= ymax - ymin ? xmax - xmin : ymax - ymin);
  const cv::Rect square(static_cast<int>(xmin), static_cast<int>(ymin), side, side);

  const float score = _model->run_estimate(view, square);
  // A score that is not a number is no live face.
  return {_score_threshold < score ? Liveness::REAL : Liveness::FAKE, score};
}

}  // namespace deze::facerec
