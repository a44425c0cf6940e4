/*
 * Turns a face image and its two eye points into four scored expressions. load must run first: it
 * fills the crop geometry and the network, which the const analyses then only read. From there
 * control runs through crop, the network's forward pass and softmax to a list in output order, and
 * analyse sorts that list to decide whether one expression leads clearly enough to report.
 */
#include "estimators/emotion_analyser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::analysis {

namespace {

namespace bio = vud::utils::binaryio;

// The network's outputs in order.
constexpr AnalysisData::Expression kEmotionOutputs[] = {
    AnalysisData::HAPPY, AnalysisData::NEUTRAL, AnalysisData::ANGRY, AnalysisData::SURPRISED};
// The model's crop goes to the network as read, on 0 to 255.
constexpr float kEmotionPixelScale = 1.0f;

// The label check's text names the read as written.
void expectLabel(std::ifstream& file, uint32_t label, const char* expression) {
  // The label 0xac9413a9 has its top bit set, so the value read is compared as unsigned.
  if (static_cast<uint32_t>(bio::loadIntBin(file)) != label)
    vud::utils::rassert::failPlain(expression, 0);
}

}  // namespace

FaceEmotionAnalyser_CNN::FaceEmotionAnalyser_CNN() = default;
FaceEmotionAnalyser_CNN::~FaceEmotionAnalyser_CNN() = default;

void FaceEmotionAnalyser_CNN::save(std::ofstream& /*file*/) const { RERROR(0, "not implemented"); }

void FaceEmotionAnalyser_CNN::load(std::ifstream& file) {
  RASSERT(file.is_open() && file.good(), 0);
  expectLabel(file, 0xac9413a9, "vud::utils::binaryio::loadIntBin(file) == 0xac9413a9");
  readGeometry(file, _input_size, _input_left_eye, _input_right_eye);
  expectLabel(file, 0xc40ea2f2, "vud::utils::binaryio::loadIntBin(file) == 0xc40ea2f2");
  _emotion_cnn = vud::cnn::loadCNN(file, vud::cnn::LoadCNNParams());
  expectLabel(file, 0x6ac4c250, "vud::utils::binaryio::loadIntBin(file) == 0x6ac4c250");
  // Comes last because it compares the geometry with the network's own input size, known only once
  // the container is read.
  checkGeometry(_emotion_cnn->input_size(), _input_size, _input_left_eye, _input_right_eye,
                "_emotion_cnn");
}

cv::Mat FaceEmotionAnalyser_CNN::crop(const std::shared_ptr<imaget::ImageT>& image,
                                      const vud::fitter::VudKeyPoints& points) const {
  return eyeAlignedCrop(image, points, _input_size, _input_left_eye, _input_right_eye);
}

void FaceEmotionAnalyser_CNN::softmax(std::vector<float>& values) {
  float largest = -std::numeric_limits<float>::infinity();
  // A NaN never replaces largest here, since comparing with it is false; it still reaches the sum
  // through exp below and so spreads to every value.
  for (const float v : values) largest = std::max(largest, v);
  float sum = 0;
  for (float& v : values) {
    // The largest value becomes exp(0) = 1, so for finite input the sum is at least 1 and the
    // division is sound. For {ln 3, 0} the terms are 1 and 1/3, the sum 4/3, the results 0.75 and
    // 0.25.
    v = std::exp(v - largest);
    sum += v;
  }
  for (float& v : values) v /= sum;
}

bool FaceEmotionAnalyser_CNN::ascending(const Score& a, const Score& b) {
  const bool a_nan = std::isnan(a.first);
  const bool b_nan = std::isnan(b.first);
  // With a plain less-than, NaN would seem equal to every number, which breaks the strict weak
  // ordering std::sort requires.
  if (a_nan != b_nan) return a_nan;
  if (!a_nan && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

std::vector<FaceEmotionAnalyser_CNN::Score> FaceEmotionAnalyser_CNN::scores(
    const cv::Mat& prepr) const {
  const vud::cnn::Data cnn_out = forwardGrey(*_emotion_cnn, prepr, kEmotionPixelScale);
  std::vector<float> result(cnn_out.ptr(), cnn_out.ptr() + cnn_out.size().channels);
  softmax(result);
  // Must precede the loop, which indexes the four-entry kEmotionOutputs by output number.
  RASSERT(result.size() == 4, 0);
  std::vector<Score> pairs;
  pairs.reserve(result.size());
  for (size_t i = 0; i < result.size(); ++i) pairs.emplace_back(result[i], kEmotionOutputs[i]);
  return pairs;
}

std::vector<FaceEmotionAnalyser_CNN::Score> FaceEmotionAnalyser_CNN::analyseEmotions(
    std::shared_ptr<imaget::ImageT> image, vud::fitter::VudKeyPoints points) const {
  RASSERT(_emotion_cnn, 0);
  RASSERT(image, 0);
  return scores(crop(image, points));
}

AnalysisData FaceEmotionAnalyser_CNN::analyse(std::shared_ptr<imaget::ImageT> image,
                                              vud::fitter::VudKeyPoints points) const {
  std::vector<Score> v = analyseEmotions(std::move(image), points);
  // Ascending order puts the best score at index 3 and the runner-up at index 2.
  std::sort(v.begin(), v.end(), ascending);
  AnalysisData data;
  RASSERT(v.size() == 4, 0);
  // A clear lead: more than twice the runner-up.
  if (v[3].first > 2 * v[2].first) {
    data.emotion = v[3].second;
    data.emotion_determined = true;
  }
  // When the confidences are NaN the comparison above is false, so the result keeps its defaults,
  // as it does for a narrow lead.
  return data;
}

}  // namespace vud::analysis
