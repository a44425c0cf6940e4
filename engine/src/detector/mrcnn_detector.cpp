#include "detector/mrcnn_detector.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "cnn/binaryio.h"
#include "cnn/cpuflags.h"
#include "cnn/integrity.h"
#include "mask_rcnn/backbone_and_rpn.h"
#include "mask_rcnn/classifier_head.h"
#include "mask_rcnn/mean_std_normalizer.h"
#include "mask_rcnn/molding_modifier.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud::detector {

namespace {

namespace binaryio = vud::utils::binaryio;
namespace processing = vud::processing;

constexpr int bin_label0 = static_cast<int>(0x8f12cff7u);
constexpr int kBackboneLabel = static_cast<int>(0xb9c9433fu);
constexpr int kClassifierLabel = static_cast<int>(0xa7131c05u);
constexpr int kEndLabel = static_cast<int>(0x69fda579u);
constexpr uint32_t kLaneCodes[4] = {0x1a804cf9u, 0x8f857042u, 0x32fa7323u, 0xb5f6020au};
constexpr const char* kOpenHint =
    "Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` "
    "component was selected when installing the distribution. Alternatively, you can "
    "re-download or reinstall Ruzode.";

// N, N bytes and their four digest lanes.
std::vector<char> readBlock(binaryio::bifstream& file) {
  const int count = binaryio::loadIntBin(file);
  RASSERT_NOEXPR(count >= 1, 0xea140f34);
  // A damaged count must not size a buffer beyond the file.
  RASSERT_MSG(count <= file.remaining(), 0xea140f34,
              "block of " + std::to_string(count) + " bytes, " + std::to_string(file.remaining()) +
                  " left in the file");
  std::vector<char> bytes(static_cast<size_t>(count));
  file.read(bytes.data(), count);
  uint32_t lanes[4];
  vud::cnn::integrity::regionBlockDigest(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size(), lanes);
  int stored[4];
  for (int& lane : stored) lane = binaryio::loadIntBin(file);
  for (int k = 0; k < 4; ++k)
    RASSERT_NOEXPR(static_cast<uint32_t>(stored[k]) == lanes[k], kLaneCodes[k]);
  return bytes;
}

std::vector<float> readFloats(binaryio::bifstream& file, int count) {
  std::vector<float> values;
  for (int i = 0; i < count; ++i) values.push_back(binaryio::loadFloatBin(file));
  return values;
}

processing::utils::BufferOrPath inMemory(const std::vector<char>& bytes) {
  processing::utils::BufferOrPath model;
  model.buffer = bytes.data();
  model.size = bytes.size();
  return model;
}

}  // namespace

MRCNNDetector::MRCNNDetector(std::string model_path, std::string model_name,
                             const vud::cnn::LoadCNNParams& params)
    : _params(params), _mutex(std::make_shared<std::mutex>()) {
  vud::cpuflags::check4TFLite();
  RASSERT_NOEXPR(_params.num_threads >= 1, 0xf5b54188);
  unsigned long key_length = 0;
  const unsigned char* key = nullptr;
  getEncriptionKey(model_name, key_length, key);

  std::ifstream stream(model_path, std::ios::in | std::ios::binary);
  // The open's error number, for the failure text.
  const int open_error = errno;
  binaryio::bifstream file(stream, key_length, key);
  errno = open_error;
  RASSERT_FILE(file.is_open() && file.good(), 0x0d7b458a, model_path, kOpenHint);
  RASSERT_HINT(bin_label0 == loadIntBin(file), 0xbe61f5ed, "file `" + model_path + "` is broken",
               "Try to re-download or reinstall Ruzode.");

  _input_height = binaryio::loadIntBin(file);
  RASSERT_NOEXPR(_input_height >= 1, 0x1b50fdee);
  _input_width = binaryio::loadIntBin(file);
  RASSERT_NOEXPR(_input_width >= 1, 0x4b6bbf57);
  const int scale_count = binaryio::loadIntBin(file);
  RASSERT_NOEXPR(scale_count >= 1, 0x403b4ec6);
  const std::vector<float> scales = readFloats(file, scale_count);
  const int ratio_count = binaryio::loadIntBin(file);
  RASSERT_NOEXPR(ratio_count >= 1, 0x403b4ec6);
  const std::vector<float> ratios = readFloats(file, ratio_count);

  const int anchor_stride = binaryio::loadIntBin(file);
  const int pre_nms = binaryio::loadIntBin(file);
  const int post_nms = binaryio::loadIntBin(file);
  const float rpn_nms_threshold = binaryio::loadFloatBin(file);
  const int head_max_detections = binaryio::loadIntBin(file);
  const float head_nms_threshold = binaryio::loadFloatBin(file);
  const float head_min_score = binaryio::loadFloatBin(file);
  const int class_count = binaryio::loadIntBin(file);

  RASSERT_NOEXPR(binaryio::loadIntBin(file) == kBackboneLabel, 0xa6bb6f14);
  _backbone_model = readBlock(file);
  RASSERT_NOEXPR(binaryio::loadIntBin(file) == kClassifierLabel, 0x057645e1);
  _classifier_model = readBlock(file);
  RASSERT_NOEXPR(binaryio::loadIntBin(file) == kEndLabel, 0xa1b52c66);

  _normalizer = std::make_shared<processing::MeanStdNormalizer>(true);
  _molding = std::make_shared<processing::MoldingModifier>(
      cv::Size(_input_width, _input_height), processing::Fit,
      processing::MeanStdNormalizer::RENORMALIZATION_MEAN,
      processing::MeanStdNormalizer::RENORMALIZATION_STD);
  _backbone = std::make_shared<processing::BackboneAndRPNTFLite>(
      inMemory(_backbone_model), scales, ratios, anchor_stride, pre_nms, post_nms,
      rpn_nms_threshold, _params.num_threads, false, false, false);
  _head = std::make_shared<processing::ClassifierHeadTFLite>(
      inMemory(_classifier_model), std::vector<std::string>(std::max(class_count, 0)),
      head_max_detections, head_nms_threshold, head_min_score, _params.num_threads, false, false,
      false);
  // Every class the head can report must have a name slot.
  const int largest_class = _head->classCount() - 1;
  RASSERT_MSG(class_count > largest_class, 0,
              "the model file's class count " + std::to_string(class_count) +
                  " does not exceed the classifier head's largest class number " +
                  std::to_string(largest_class));
}

MRCNNDetector::~MRCNNDetector() = default;

void MRCNNDetector::getEncriptionKey(std::string model_name, unsigned long& length,
                                     const unsigned char*& key) {
  length = 0;
  key = nullptr;
  const unsigned char* block = vud::modules::model_keys::findBlock(model_name);
  RASSERT_NOEXPR(block != nullptr, 0x6ade5b03);
  length = vud::modules::model_keys::kBlockSize;
  key = block;
}

cv::Rect MRCNNDetector::toPixels(const cv::Rect_<float>& box, int width, int height) {
  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  return {static_cast<int>(box.x * w), static_cast<int>(box.y * h), static_cast<int>(box.width * w),
          static_cast<int>(box.height * h)};
}

std::vector<MRCNNDetector::Out> MRCNNDetector::detect(imaget::ImageT::Ptr picture) const {
  const std::lock_guard<std::mutex> lock(*_mutex);
  RASSERT_NOEXPR(picture != nullptr, 0xf097bc18);
  const cv::Mat image = picture->getGray();
  RASSERT(!image.empty(), 0);

  processing::StageTree tree;
  tree.put("image", image);
  for (processing::ProcessingBlock* stage :
       {static_cast<processing::ProcessingBlock*>(_normalizer.get()),
        static_cast<processing::ProcessingBlock*>(_molding.get()),
        static_cast<processing::ProcessingBlock*>(_backbone.get()),
        static_cast<processing::ProcessingBlock*>(_head.get())})
    (*stage)(tree);

  const auto detections = tree.get<std::vector<processing::Detection>>("results");
  std::vector<Out> results;
  results.reserve(detections.size());
  for (const processing::Detection& detection : detections)
    results.push_back({detection.class_id, detection.score,
                       toPixels(detection.box, picture->cols, picture->rows)});
  return results;
}

}  // namespace vud::detector
