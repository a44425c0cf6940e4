/*
 * Reads an infrared network from a keyed or plain file, prepares an aligned face for it and turns
 * its first output into REAL or FAKE. The constructor loads the network through a short-lived
 * KeyedModelFile; load() then fills the crops and the input, and run_estimate() passes that input
 * through model_predict() to fake_score(). Input and buffer pool are members that successive calls
 * reuse, so a result belongs to whichever load came last.
 */
#include "liveness/ir_liveness_model.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "liveness/ir_liveness.h"
#include "preprocessing/face_alignment.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace {

// The whole input is copied from a 112 x 112 crop: a larger input would
// read past it.
void checkInput(const cnn::Module& cnn) {
  // A smaller input is refused as well: the flat copy would take only the first part of the crop
  // and break its rows at the wrong places.
  constexpr int side = IRLivenessModel::input_size;
  if (cnn.input_size() != cnn::Size{3, side, side})
    utils::rassert::failHint("cnn->input_size() == Size(3, 112, 112)",
                             "IRLivenessModel: the network must take 3 x 112 x 112", "",
                             0x2b0c6e52);
}

}  // namespace

KeyedModelFile::KeyedModelFile(const std::string& path, const std::string& key_name,
                               uint32_t open_code) {
  // The key is looked up before the file is opened, so an unknown name is reported even when the
  // file is missing too.
  unsigned long key_length = 0;
  const unsigned char* key = nullptr;
  IRLivenessModel::getEncriptionKey(key_name, key_length, key);

  _file.open(path, std::ios::in | std::ios::binary);
  // The open's error number, for the failure text.
  const int open_error = errno;
  _reader = key_length == 0 ? std::make_unique<utils::binaryio::bifstream>(_file)
                            : std::make_unique<utils::binaryio::bifstream>(_file, key_length, key);
  utils::binaryio::bifstream& bfile = *_reader;
  // Making the reader may change errno, so the value from the open is put back for the failure
  // text.
  errno = open_error;
  RASSERT_FILE(bfile.is_open() && bfile.good(), open_code, path, "");
}

KeyedModelFile::~KeyedModelFile() = default;

void IRLivenessModel::getEncriptionKey(const std::string& name, unsigned long& length,
                                       const unsigned char*& key) {
  // Reset first, so that neither a refused name nor an absent block leaves the caller with an old
  // key.
  length = 0;
  key = nullptr;
  RASSERT_NOEXPR(name == "ir_liveness_model" || name == "liveness_2d_v2", 0x6cd229d5);
  if (const unsigned char* block = modules::model_keys::findBlock(name)) {
    length = modules::model_keys::kBlockSize;
    key = block;
  }
}

IRLivenessModel::IRLivenessModel(const std::string& model_path, const std::string& name,
                                 const cnn::LoadCNNParams& params, float threshold)
    : class_threshold(threshold) {
  KeyedModelFile file(model_path, name, 0xb809c619);
  cnn = cnn::loadCNN(file.stream(), params);
  checkInput(*cnn);
}

IRLivenessModel::~IRLivenessModel() = default;

void IRLivenessModel::load(cv::Mat ir, fitter::VudKeyPoints ir_keypoints, cv::Mat rgb,
                           fitter::VudKeyPoints rgb_keypoints) {
  using crop_by_fda::FACE_CROP_INSIGHTFACE;
  using preprocessing_utils::face_alignment;
  // Must stay ahead of the first assignment: a refused image then leaves the previous crops and
  // input whole.
  RASSERT(ir.type() == CV_8UC1, 0x054b4cff);
  cv::Mat matrix;
  ir_crop = face_alignment(ir, std::move(ir_keypoints), input_size, FACE_CROP_INSIGHTFACE, matrix,
                           false, false);

  // Grey values 0 to 255 in three equal channels.
  cv::Mat equalised;
  // Done while the crop is still 8-bit, the only depth equalizeHist takes.
  cv::equalizeHist(ir_crop, equalised);
  equalised.convertTo(equalised, CV_32F, 1, 0);
  cv::cvtColor(equalised, ir_input, cv::COLOR_GRAY2BGR);

  rgb_crop = face_alignment(rgb, std::move(rgb_keypoints), input_size, FACE_CROP_INSIGHTFACE,
                            matrix, false, false);
}

int32_t IRLivenessModel::run_estimate() const { return model_predict(*cnn, ir_input); }

int32_t IRLivenessModel::model_predict(const cnn::Module& cnn, const cv::Mat& img) const {
  using deze::facerec::IRLivenessEstimator;
  // A score that is not a number is no live face.
  return fake_score(cnn, img) <= class_threshold ? IRLivenessEstimator::REAL
                                                 : IRLivenessEstimator::FAKE;
}

float IRLivenessModel::fake_score(const cnn::Module& cnn, const cv::Mat& img) const {
  cnn::Data input;
  input.resize(cnn.input_size(), &allocator);
  // Before any load the input is an empty 0 x 0 matrix and stops here.
  RASSERT(img.rows == input_size && img.cols == input_size, 0x94e2f540);
  RASSERT(img.type() == CV_32FC3, 0x368e102d);
  // One memcpy takes all rows at once, so there may be no gaps between them.
  RASSERT(img.isContinuous(), 0x93944462);
  // The network is a parameter and need not be the one the constructor checked.
  checkInput(cnn);
  // 3 * 112 * 112 = 37632 floats, exactly the size of the image checked above.
  std::memcpy(input.ptr(), img.ptr<float>(), cnn.input_size().total() * sizeof(float));
  cnn::Data output;
  cnn.forward(input, output, &allocator);
  return output.ptr()[0];
}

}  // namespace vud
