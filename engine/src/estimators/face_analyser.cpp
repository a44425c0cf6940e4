/*
 * Runs one small network on a grey face crop and reports either an age or a gender. Loading reads
 * the network's kind, the crop geometry and the network in strict file order, then checks that
 * they agree. Analysis depends on that state: it warps the face so that the eyes land on the
 * stored positions, scales the pixels, runs the network and reads its output according to the
 * kind. The crop, geometry and forward steps are free functions that take their state as
 * arguments, so other analysers can use them.
 */
#include "estimators/face_analyser.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "image/image_t.h"
#include "preprocessing/preprocessor.h"
#include "vud/utils/rassert.h"

namespace vud::analysis {

namespace {

namespace bio = vud::utils::binaryio;

constexpr uint32_t kGenderLabel = 0x7ce4e3be;
constexpr uint32_t kAgeLabel = 0x61f35a86;
// The crop's bytes to the network's [0, 1].
constexpr float kPixelScale = 1.0f / 255;

}  // namespace

cv::Mat eyeAlignedCrop(const std::shared_ptr<imaget::ImageT>& image,
                       const vud::fitter::VudKeyPoints& points, const cv::Size& size,
                       const cv::Point2f& left, const cv::Point2f& right) {
  const cv::Point2d left_eye = points[vud::fitter::VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right_eye = points[vud::fitter::VudKeyPoints::FF_RIGHT_EYE];
  return vud::preprocessors::PreprocessorSimple::preprocess_static(
      image, left_eye, right_eye, size, cv::Point2d(left), cv::Point2d(right), true, false);
}

// Each read advances the stream, so the order of these lines is the file format; swapping two of
// them would mix up the values without an error here.
void readGeometry(std::ifstream& file, cv::Size& size, cv::Point2f& left, cv::Point2f& right) {
  size.width = bio::loadIntBin(file);
  size.height = bio::loadIntBin(file);
  left.x = bio::loadFloatBin(file);
  left.y = bio::loadFloatBin(file);
  right.x = bio::loadFloatBin(file);
  right.y = bio::loadFloatBin(file);
}

vud::cnn::Data forwardGrey(const vud::cnn::Module& cnn, const cv::Mat& prepr, float scale) {
  // The pixels are read below through a single pointer, which is valid only without gaps between
  // rows.
  RASSERT(prepr.isContinuous(), 0);
  // The check's text as the type constant expands.
  if (prepr.type() != CV_8UC1)
    vud::utils::rassert::failPlain("prepr.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);

  vud::cnn::Data input;
  input.resize(cnn.input_size(), nullptr);
  // One grey channel: the crop's row order is the tensor's.
  const uint8_t* pixels = prepr.ptr<uint8_t>();
  // The buffer is sized by the network but the loop runs over the crop's pixels. The two counts
  // must match; for a loaded analyser checkGeometry has compared them. With a scale of 1 / 255 a
  // pixel of 255 becomes 1.
  float* values = input.ptr();
  const auto count = static_cast<size_t>(prepr.total());
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(pixels[i]) * scale;

  vud::cnn::Data cnn_out;
  cnn.forward(input, cnn_out, nullptr);
  return cnn_out;
}

void checkGeometry(const vud::cnn::Size& input, const cv::Size& size, const cv::Point2f& left,
                   const cv::Point2f& right, const std::string& cnn) {
  // The eye positions compare as floats, the sizes converted.
  const auto width = static_cast<float>(size.width);
  const auto height = static_cast<float>(size.height);
  // The sign test guards the cast: -1 turned into uint64_t would be a huge size. Together the eye
  // checks demand 0 < left.x < right.x < width and one shared y strictly between 0 and height. A
  // NaN position fails too, as its comparisons are false.
  const std::pair<bool, std::string> checks[] = {
      {size.height >= 0 && input.rows == static_cast<uint64_t>(size.height),
       cnn + "->input_size().rows == _input_size.height"},
      {size.width >= 0 && input.cols == static_cast<uint64_t>(size.width),
       cnn + "->input_size().cols == _input_size.width"},
      {input.channels == 1, cnn + "->input_size().channels == 1"},
      {left.x < right.x, "_input_left_eye.x < _input_right_eye.x"},
      {left.x > 0, "_input_left_eye.x > 0"},
      {right.x < width, "_input_right_eye.x < _input_size.width"},
      {left.y == right.y, "_input_left_eye.y == _input_right_eye.y"},
      {left.y > 0, "_input_left_eye.y > 0"},
      {right.y < height, "_input_right_eye.y < _input_size.height"},
  };
  // Stops at the first failed entry, so the order of the table decides which message a file with
  // several mismatches gives.
  for (const auto& [ok, expression] : checks)
    if (!ok) vud::utils::rassert::failPlain(expression.c_str(), 0);
}

IFaceAnalyser::~IFaceAnalyser() = default;

FaceAnalyser_CNN::FaceAnalyser_CNN() = default;
FaceAnalyser_CNN::~FaceAnalyser_CNN() = default;

void FaceAnalyser_CNN::save(std::ofstream& /*file*/) const { RERROR(0, "not implemented"); }

void FaceAnalyser_CNN::load(std::ifstream& file) {
  RASSERT(file.is_open() && file.good(), 0);

  const auto label = static_cast<uint32_t>(bio::loadIntBin(file));
  // Only a gender file carries a threshold. Reading one for an age file would shift all the values
  // after it by four bytes.
  if (label == kGenderLabel) {
    _cnn_type = GENDER_CNN;
    _threshold = bio::loadFloatBin(file);
  } else if (label == kAgeLabel) {
    _cnn_type = AGE_CNN;
  } else {
    RERROR(0, "wrong cnn type");
  }
  readGeometry(file, _input_size, _input_left_eye, _input_right_eye);

  // The codes before and after the network differ by kind. They confirm that the stream still
  // stands where the format expects it and that the network reader consumed exactly its own part.
  const auto code_2 = static_cast<uint32_t>(bio::loadIntBin(file));
  RASSERT((_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) ||
              (_cnn_type == AGE_CNN && code_2 == 0xe7b7bb91),
          0);
  _cnn = vud::cnn::loadCNN(file, vud::cnn::LoadCNNParams());
  const auto code_3 = static_cast<uint32_t>(bio::loadIntBin(file));
  RASSERT((_cnn_type == GENDER_CNN && code_3 == 0xb3fa2e44) ||
              (_cnn_type == AGE_CNN && code_3 == 0x4b70625b),
          0);

  checkGeometry(_cnn->input_size(), _input_size, _input_left_eye, _input_right_eye, "_cnn");
}

cv::Mat FaceAnalyser_CNN::crop(const std::shared_ptr<imaget::ImageT>& image,
                               const vud::fitter::VudKeyPoints& points) const {
  return eyeAlignedCrop(image, points, _input_size, _input_left_eye, _input_right_eye);
}

vud::cnn::Data FaceAnalyser_CNN::forward(const cv::Mat& prepr) const {
  return forwardGrey(*_cnn, prepr, kPixelScale);
}

// Dividing exp(o0) / (exp(o0) + exp(o1)) by exp(o0) leaves only the difference. Outputs 2 and 0
// give 1 / (1 + exp(-2)), about 0.88; equal outputs give 0.5.
float FaceAnalyser_CNN::maleProbability(float o0, float o1) {
  return 1.0f / (1.0f + std::exp(o1 - o0));
}

AnalysisData FaceAnalyser_CNN::analyse(std::shared_ptr<imaget::ImageT> image,
                                       vud::fitter::VudKeyPoints points) const {
  // The network stays null until a load reaches it, so this stops an analysis on an object that
  // was not loaded.
  RASSERT(_cnn, 0);
  RASSERT(_cnn_type == GENDER_CNN || _cnn_type == AGE_CNN, 0);
  RASSERT(image, 0);

  const vud::cnn::Data cnn_out = forward(crop(image, points));
  AnalysisData data;
  // Age needs a single output value, taken as it is; gender needs two channels. The shape checks
  // come before the reads, so the second value is not read from a one-value output.
  if (_cnn_type == AGE_CNN) {
    RASSERT(cnn_out.size().channels == 1, 0);
    RASSERT(cnn_out.size().rows == 1, 0);
    RASSERT(cnn_out.size().cols == 1, 0);
    data.age = cnn_out.ptr()[0];
    data.age_determined = true;
    return data;
  }
  RASSERT(cnn_out.size().channels == 2, 0);
  RASSERT(cnn_out.size().rows == 1, 0);
  RASSERT(cnn_out.size().cols == 1, 0);
  const float p = maleProbability(cnn_out.ptr()[0], cnn_out.ptr()[1]);
  // Strictly above: a probability equal to the threshold gives 0.
  data.gender = p > _threshold ? 1 : 0;
  data.gender_determined = true;
  return data;
}

}  // namespace vud::analysis
