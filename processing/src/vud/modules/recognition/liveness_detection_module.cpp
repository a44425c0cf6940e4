/*
 * Gives each face a liveness verdict by cutting two crops of different scale around its key points
 * and averaging the scores of two classifiers. The call operator walks "objects" and passes the
 * position to process through "objects@current_id". The stages run on contexts of their own, and
 * only the final verdict is written back to the face. A failure at one face ends the call, while
 * verdicts of earlier faces stay in the data.
 */
#include "vud/modules/recognition/liveness_detection_module.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/recognition/liveness_base_module.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rect_scale.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kNeedObjectsCode = 0xaa59e948;
constexpr std::uint32_t kNotFaceCode = 0x7a11d253;
// Both crops are brought to this side first; the stage then resizes them again to its own
// network's input.
constexpr int kCropSide = 80;

// Works on a copy, so the two stages get different paths and versions while sharing all other
// settings.
Context livenessStageSettings(const Context& settings, const char* pathKey, std::int64_t version) {
  Context copy = settings;
  copy["model_path"] = settings.at(pathKey);
  copy["model_version"] = version;
  return copy;
}

// The stage's score: the last element of the "objects" it wrote.
float stageScore(const Context& stageData, float scale) {
  // A stage whose network gave a null output writes no "objects"; that ends in an error here
  // instead of a verdict.
  const Context* objects = stageData.findMember("objects");
  if (objects == nullptr || !objects->isArray() || objects->size() == 0) {
    throw std::runtime_error("liveness: the stage of scale " + std::to_string(scale).substr(0, 3) +
                             " gave no score");
  }
  return static_cast<float>((*objects)[-1L].at("liveness").get<double>());
}

}  // namespace

namespace liveness_detail {

Box scaledBox(const Box& base, float scale, int width, int height) {
  // The square of the base's width; the base as it is when nothing grows.
  const cv::Rect square(base.x, base.y, base.width, base.width);
  const cv::Rect grown = vud::getRectScale(square, cv::Size(width, height), scale);
  // Returning the base keeps its own height: a 40 x 60 base that cannot grow comes back as 40 x
  // 60, not as the 40 x 40 square.
  if (grown == square) return base;
  return Box{grown.x, grown.y, grown.width, grown.height};
}

}  // namespace liveness_detail

LivenessDetectionModule::LivenessDetectionModule(const Context& settings)
    : threshold_(settings.get<double>("liveness_threshold", 0.9)) {
  // Both copies first, so a missing path fails before any model is opened.
  const Context a = livenessStageSettings(settings, "model_scale2.7_path", 1);
  const Context b = livenessStageSettings(settings, "model_scale4.0_path", 2);
  first_ = std::make_shared<LivenessBaseModule>(a);
  second_ = std::make_shared<LivenessBaseModule>(b);
}

LivenessDetectionModule::~LivenessDetectionModule() {
  second_.reset();
  first_.reset();
}

void LivenessDetectionModule::operator()(Context& data) {
  RASSERT_MSG(data.contains("objects"), kNeedObjectsCode, "need objects");
  // An empty list runs no model and is not an error.
  for (int i = 0; static_cast<std::size_t>(i) < data["objects"].size(); ++i) {
    data["objects@current_id"] = i;
    process(data);
  }
  data.erase("objects@current_id");
}

void LivenessDetectionModule::process(Context& data) {
  // A direct caller of process has to set this key first.
  const int id = data.at("objects@current_id").get<int>();
  Context& obj = data["objects"][id];
  RASSERT_MSG(obj.get<std::string>("class", "") == "face", kNotFaceCode, "input is not a face!");

  // Only read: each crop is converted to red-green-blue on its own, which
  // gives the pixels a whole converted frame would, at a fraction of the
  // copying.
  const cv::Mat frame = vud::data::bsmToCvMat(data.at("image"), false);
  // Four channels lose their alpha; any other count is handled as blue-green-red.
  const int toRgb = frame.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB;

  if (!obj.contains("keypoints")) {
    throw std::runtime_error("liveness: object " + std::to_string(id) + " has no key points");
  }
  std::vector<cv::Point2f> points;
  vud::utils::recognizer_utils::construct_fda_points(obj.at("keypoints"), points, frame.cols,
                                                     frame.rows);
  // The start values lie far outside a frame, so the first point replaces them. Without points the
  // low bounds stay at 1000000 and the high ones clamp to 0, which makes the side negative.
  float minX = 1000000.f, minY = 1000000.f, maxX = 0.f, maxY = 0.f;
  float lowX = 1000000.f, lowY = 1000000.f, highX = -1000000.f, highY = -1000000.f;
  for (const cv::Point2f& p : points) {
    lowX = std::min(lowX, p.x);
    lowY = std::min(lowY, p.y);
    highX = std::max(highX, p.x);
    highY = std::max(highY, p.y);
  }
  // Clamps the bounds to the frame: with 640 columns, x from -12 to 700 becomes 0 to 639. A face
  // wholly left of the frame gets 0 for both bounds, hence side 0, and is refused below.
  minX = std::max(std::min(1000000.f, lowX), 0.f);
  minY = std::max(std::min(1000000.f, lowY), 0.f);
  maxX = std::min(std::max(0.f, highX), static_cast<float>(frame.cols - 1));
  maxY = std::min(std::max(0.f, highY), static_cast<float>(frame.rows - 1));
  // The square takes the shorter extent and starts at the top left corner, so the longer extent is
  // cut at its far end. Points spanning x 100 to 200.6 and y 50 to 170 give side 100.6 and the box
  // (100, 50, 100, 100), leaving out the rows from 150 on.
  const float side = std::min(maxY - minY, maxX - minX);
  const liveness_detail::Box base{static_cast<int>(minX), static_cast<int>(minY),
                                  static_cast<int>(side), static_cast<int>(side)};
  // Without points (or with points off the frame) there is no square to
  // cut: refused here rather than deep in the image library.
  if (points.empty() || base.width <= 0 || base.x < 0 || base.y < 0 ||
      base.x + base.width > frame.cols || base.y + base.height > frame.rows) {
    throw std::runtime_error("liveness: the key points of object " + std::to_string(id) +
                             " give no face square inside the frame");
  }

  // Each stage replaces "objects" in the context it is given; run on the frame's data, it would
  // wipe out the list of faces.
  Context stageData[2];
  // Declared outside the loop, so the pixels outlast both stage calls.
  cv::Mat crops[2];
  const float scales[2] = {firstScale_, secondScale_};
  for (int k = 0; k < 2; ++k) {
    const liveness_detail::Box box =
        liveness_detail::scaledBox(base, scales[k], frame.cols, frame.rows);
    cv::Mat region;
    cv::cvtColor(frame(cv::Rect(box.x, box.y, box.width, box.height)), region, toRgb);
    cv::resize(region, crops[k], cv::Size(kCropSide, kCropSide), 0, 0, cv::INTER_LINEAR);
    // Changes the sample type only: the values keep their 0 to 255 range, which the stage feeds on
    // unscaled.
    crops[k].convertTo(crops[k], CV_32FC3);
    vud::data::cvMatToBsm(stageData[k]["image"], crops[k], false);
  }
  (*first_)(stageData[0]);
  (*second_)(stageData[1]);
  // Both scores are read before the face is touched, so a missing score leaves its earlier
  // "liveness" unchanged.
  const float s1 = stageScore(stageData[0], scales[0]);
  const float s2 = stageScore(stageData[1], scales[1]);
  const float sum = s1 + s2;
  // Scores 0.95 and 0.87 average 0.91, above the default threshold of 0.9; 0.99 and 0.80 average
  // 0.895 and give "FAKE". With that default, a score of 0.8 or less cannot be made up for by the
  // other, which is at most 1.
  const float average = sum * 0.5f;
  Context& liveness = obj["liveness"];
  liveness["confidence"] = static_cast<double>(average);
  // NaN compares false: not live.
  liveness["value"] = static_cast<double>(average) > threshold_ ? "REAL" : "FAKE";
}

}  // namespace vud::modules
