#include "estimators/face_attribute.h"

#include <fstream>

#include <opencv2/core/mat.hpp>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud::faceattributes {

namespace {
constexpr const char kBasicMethod[] = "This is the basic method";

std::string sizeText(const vud::cnn::Size& size) {
  return std::to_string(size.channels) + " x " + std::to_string(size.rows) + " x " +
         std::to_string(size.cols);
}
}  // namespace

FaceAttribute::~FaceAttribute() = default;

void FaceAttribute::estimate(const cv::Mat& /*image*/,
                             const vud::fitter::VudKeyPoints& /*keypoints*/,
                             float /*score_threshold*/, bool& /*verdict*/, float& /*score*/) const {
  RERROR(kMaskFormCode, kBasicMethod);
}

void FaceAttribute::estimate(const vud::fitter::VudKeyPoints& /*iris_keypoints*/,
                             std::shared_ptr<imaget::ImageT> /*image*/, float /*scale*/,
                             cv::RotatedRect /*rrect*/,
                             const vud::fitter::VudKeyPoints& /*keypoints*/,
                             float /*score_threshold*/, bool& /*left_verdict*/,
                             bool& /*right_verdict*/, float& /*left_score*/,
                             float& /*right_score*/) {
  RERROR(kIrisFormCode, kBasicMethod);
}

void FaceAttribute::estimate(std::shared_ptr<imaget::ImageT> /*image*/,
                             const vud::fitter::VudKeyPoints& /*keypoints*/,
                             float /*score_threshold*/, bool& /*left_verdict*/,
                             bool& /*right_verdict*/, float& /*left_score*/,
                             float& /*right_score*/) {
  RERROR(kImageFormCode, kBasicMethod);
}

namespace faceattributesdetails {

void getEncriptionKeyCommon(const std::string& name, unsigned long& key_length,
                            const unsigned char*& key) {
  key_length = 0;
  key = nullptr;
  RASSERT_NOEXPR(name == "masked_face" || name == "eyes_openness_v2", kKeyCode);
  const unsigned char* block = vud::modules::model_keys::findBlock(name);
  RASSERT_MSG(block != nullptr, kKeyCode, "no model key block '" + name + "' is loaded");
  key_length = vud::modules::model_keys::kBlockSize;
  key = block;
}

cv::Ptr<vud::cnn::Module> loadKeyedNetwork(const std::string& model_path, unsigned long key_length,
                                           const unsigned char* key,
                                           const vud::cnn::LoadCNNParams& params,
                                           uint32_t open_code, const vud::cnn::Size& input,
                                           uint32_t size_code, const char* model) {
  std::ifstream file(model_path, std::ios::in | std::ios::binary);
  vud::utils::binaryio::bifstream bfile(file, key_length, key);
  RASSERT_FILE(bfile.is_open() && bfile.good(), open_code, model_path, "");
  cv::Ptr<vud::cnn::Module> network = vud::cnn::loadCNN(bfile, params);
  RASSERT_MSG(network->input_size() == input, size_code,
              std::string(model) + " network input " + sizeText(network->input_size()) + ", " +
                  sizeText(input) + " wanted");
  return network;
}

}  // namespace faceattributesdetails

}  // namespace vud::faceattributes
