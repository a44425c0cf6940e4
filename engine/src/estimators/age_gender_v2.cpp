/*
 * Loads an enciphered age network and runs it on one aligned face crop. The constructor fetches
 * the key for the given name, reads the model through a deciphering stream and refuses a network
 * of the wrong input size. After that, load aligns and scales a face into _input, and run_estimate
 * hands this to model_predict, which copies it into the network and returns the first output. The
 * prepared input stays until the next load, so repeated estimates use the same face.
 */
#include "estimators/age_gender_v2.h"

#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "preprocessing/face_alignment.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace {

constexpr uint32_t kKeyCode = 0x9fe076b;
constexpr const char kKeyName[] = "age_model_second";

// This code's messages print seven hexadecimal digits.
[[noreturn]] void failKey(const std::string& detail) {
  throw vud::utils::rassert::Error(
      kKeyCode, detail.empty() ? "Assertion failed, error code: 0x9fe076b."
                               : "Assertion failed (" + detail + "), error code: 0x9fe076b.");
}

std::string sizeText(const vud::cnn::Size& size) {
  return std::to_string(size.channels) + " x " + std::to_string(size.rows) + " x " +
         std::to_string(size.cols);
}

// The network reads as many floats as its input size holds from the
// prepared crop, which holds 3 x 112 x 112.
void checkInputSize(const vud::cnn::Module& network) {
  const vud::cnn::Size wanted{3, AgeGenderV2::input_size, AgeGenderV2::input_size};
  RASSERT_MSG(
      network.input_size() == wanted, AgeGenderV2::kInputSizeCode,
      "age network input " + sizeText(network.input_size()) + ", " + sizeText(wanted) + " wanted");
}

}  // namespace

void AgeGenderV2::getEncriptionKey(const std::string& impl_name, uint64_t& key_length,
                                   const unsigned char*& key) {
  key_length = 0;
  key = nullptr;
  if (impl_name != kKeyName) failKey("");
  const unsigned char* block = vud::modules::model_keys::findBlock(kKeyName);
  if (block == nullptr) failKey(std::string("no model key block '") + kKeyName + "' is loaded");
  key_length = vud::modules::model_keys::kBlockSize;
  // This is the pointer findBlock returned, not a copy, so the caller must not use it longer than
  // that block lives.
  key = block;
}

AgeGenderV2::AgeGenderV2(const std::string& model_path, const std::string& impl_name) {
  uint64_t key_length = 0;
  const unsigned char* key = nullptr;
  // The key comes before the file, so a wrong name or a missing key block fails without the model
  // being opened.
  getEncriptionKey(impl_name, key_length, key);
  std::ifstream file(model_path, std::ios::in | std::ios::binary);
  vud::utils::binaryio::bifstream stream(file, key_length, key);
  RASSERT_NOEXPR(stream.is_open() && stream.good(), 0xe21001ba);
  _cnn = vud::cnn::loadCNN(stream, vud::cnn::LoadCNNParams());
  checkInputSize(*_cnn);
}

AgeGenderV2::~AgeGenderV2() = default;

void AgeGenderV2::load(const cv::Mat& image, const vud::fitter::VudKeyPoints& points) {
  cv::Mat img = image;
  // The colour result has another type, so OpenCV gives img a new buffer and the caller's grey
  // pixels stay as they are.
  if (image.type() == CV_8UC1) cv::cvtColor(image, img, cv::COLOR_GRAY2BGR);
  RASSERT(img.type() == CV_8UC3, 0x10b2115c);
  cv::Mat matrix;
  _face_crop = vud::preprocessing_utils::face_alignment(
      img, points, input_size, vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix, true, true);
  // Maps 0 to 255 onto 0 to 1, so a byte of 51 becomes 0.2.
  _face_crop.convertTo(_input, CV_32FC3, 1.0 / 255, 0);
}

// Before the first load _input is empty, and model_predict's size check throws.
float AgeGenderV2::run_estimate() const { return model_predict(_cnn, _input); }

float AgeGenderV2::model_predict(const cv::Ptr<vud::cnn::Module>& network,
                                 const cv::Mat& img) const {
  vud::cnn::Data input;
  input.resize(network->input_size(), nullptr);
  RASSERT(img.rows == input_size && img.cols == input_size, 0x7cbeaece);
  RASSERT(img.type() == CV_32FC3, 0xd5071b55);
  // The copy below is a single run of 3 x 112 x 112 = 37632 floats, so there may be no padding
  // between the rows.
  RASSERT(img.isContinuous(), 0x2b9beda5);
  // Checked again because a caller may pass a network other than the one the constructor checked.
  checkInputSize(*network);
  // Pixels row by row, B, G, R within one: the runtime's channel-fastest
  // layout.
  std::memcpy(input.ptr(), img.ptr<float>(), network->input_size().total() * sizeof(float));
  vud::cnn::Data output;
  network->forward(input, output, nullptr);
  return output.ptr()[0];
}

}  // namespace vud
