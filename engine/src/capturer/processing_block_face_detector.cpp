#include "capturer/processing_block_face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "blocks/processing_block.h"
#include "detector/detection_utils.h"
#include "util/overridden_config.h"
#include "vud/data/context_utils.h"

namespace deze::facerec {

namespace {

using vud::data::context::v2::Context;

// Pixels per precision step of "min_size"; the block's finest level is 4.
constexpr double kMinSizePerLevel = 50;
constexpr int64_t kFinestLevel = 4;

const Context& member(const Context& object, const std::string& key) {
  const Context* found = object.findMember(key);
  if (!found) throw std::runtime_error("Context has no item " + key);
  return *found;
}

// An absent element reads as an empty node, whose typed read fails as a
// wrong leaf does.
double element(const Context& array, long index) {
  if (!array.isArray() || index >= static_cast<long>(array.size())) return Context().get<double>();
  return array[index].get<double>();
}

// round(size * fraction), halves away from zero.
int pixel(int size, double fraction) { return static_cast<int>(std::round(size * fraction)); }

vud::VudFaceDetector::VudObject toObject(const Context& object, int width, int height) {
  vud::VudFaceDetector::VudObject result;
  const Context& bbox = member(object, "bbox");
  const int x1 = pixel(width, element(bbox, 0));
  const int y1 = pixel(height, element(bbox, 1));
  const int x2 = pixel(width, element(bbox, 2));
  const int y2 = pixel(height, element(bbox, 3));
  result.id = static_cast<int32_t>(member(object, "id").get<int64_t>());
  // Swapped corners still give a proper rectangle.
  result.rect.x = std::min(x1, x2);
  result.rect.y = std::min(y1, y2);
  result.rect.width = std::max(x1, x2) - result.rect.x;
  result.rect.height = std::max(y1, y2) - result.rect.y;
  result.score = static_cast<float>(member(object, "confidence").get<double>());
  return result;
}

}  // namespace

ProcessingBlockFaceDetector::ProcessingBlockFaceDetector(const std::string& sdk_dir,
                                                         const OverriddenConfig& config)
    // A face detector block never reaches the engine's entries.
    : _block(std::make_unique<kel::ProcessingBlock>(createContext(sdk_dir, config), sdk_dir,
                                                    nullptr)) {}

ProcessingBlockFaceDetector::ProcessingBlockFaceDetector(
    std::unique_ptr<kel::ProcessingBlock> block)
    : _block(std::move(block)) {}

ProcessingBlockFaceDetector::~ProcessingBlockFaceDetector() = default;

Context ProcessingBlockFaceDetector::createContext(const std::string& sdk_dir,
                                                   const OverriddenConfig& config) {
  const int version = config.getInt("version");
  Context context;
  context["unit_type"] = std::string("FACE_DETECTOR");
  context["@sdk_path"] = sdk_dir;
  context["modification"] = config.getString("modification");
  if (!config.isEmpty("backend")) context["backend"] = config.getString("backend");
  context["confidence_threshold"] = config.getDouble("confidence_threshold");
  context["iou_threshold"] = config.getDouble("iou_threshold");
  context["use_cuda"] = config.getInt("use_cuda") != 0;
  context["use_legacy"] = config.getInt("use_legacy") != 0;
  context["version"] = static_cast<int64_t>(version == 0 ? 1 : version);
  // Larger smallest faces allow a coarser level; negative sizes count as
  // one step.
  const auto steps = static_cast<int64_t>(std::round(config.getInt("min_size") / kMinSizePerLevel));
  context["precision_level"] = kFinestLevel - (steps < 0 ? 1 : std::min<int64_t>(steps, 3));
  context["coarse_confidence_threshold"] = config.getDouble("coarse_confidence_threshold");
  return context;
}

bool ProcessingBlockFaceDetector::detect(const imaget::ImageT::Ptr& image,
                                         std::vector<VudObject>& objects) {
  const cv::Mat view = image->getRGBorGray();
  Context data;
  vud::data::cvMatToBsm(data["image"], view, false);
  (*_block)(data);
  // Read whole before anything reaches the caller.
  std::vector<VudObject> found;
  if (const Context* list = data.findMember("objects")) {
    for (const Context& object : *list) found.push_back(toObject(object, view.cols, view.rows));
  }
  objects.insert(objects.end(), found.begin(), found.end());
  return true;
}

std::vector<vud::detector::FaceDetector::Object> ProcessingBlockFaceDetector::detect(
    const imaget::ImageT::Ptr& image, DetectParams params,
    const cv::Mat_<unsigned char>& /*mask*/) {
  return vud::detector::utils::detect_turned(*this, image, params, false, 0x5f84a542);
}

}  // namespace deze::facerec
