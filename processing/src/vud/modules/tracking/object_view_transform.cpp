#include "vud/modules/tracking/object_view_transform.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr std::uint32_t kUnequalPairs = 0x13f82c5d;
constexpr std::uint32_t kTooFewPairs = 0x61cc6341;
constexpr std::uint32_t kUnknownMethod = 0x08ba3362;
constexpr std::uint32_t kOddCount = 0x3a74eb6d;
constexpr std::size_t kMinPairs = 4;
// Least squares over all pairs: no outlier is rejected.
constexpr int kFitMethod = 0;
constexpr double kReprojectionThreshold = 3;
constexpr int kMaxIterations = 2000;
constexpr double kConfidence = 0.995;
// Below this |w| a point has no finite image.
constexpr double kHorizon = std::numeric_limits<float>::epsilon();

std::vector<cv::Point2d> readPoints(const Context& list) {
  std::vector<cv::Point2d> points;
  const long n = static_cast<long>(list.size());
  points.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    const Context& point = list[i];
    points.emplace_back(point[0L].get_as<double>(), point[1L].get_as<double>());
  }
  return points;
}

// A required member read with its exact type; missing reads as the empty
// value, so it fails with the same typed-read error as a wrong type.
template <typename T>
const T& exactMember(const Context& object, const char* key) {
  static const Context kMissing;
  const Context* member = object.findMember(key);
  return (member != nullptr ? *member : kMissing).as<T>();
}

// How an error names the object: its "id" and "class" where it has them.
std::string describeObject(const Context& object) {
  std::string text = "object";
  const Context* id = object.findMember("id");
  if (id != nullptr) {
    if (id->is<std::string>()) {
      text += " \"" + id->as<std::string>() + "\"";
    } else {
      try {
        text += " " + std::to_string(id->get_as<long long>());
      } catch (const std::exception&) {
        // An identifier of another kind adds nothing a reader could use.
      }
    }
  }
  const Context* kind = object.findMember("class");
  if (kind != nullptr && kind->is<std::string>()) text += " of class \"" + kind->as<std::string>() + "\"";
  return text;
}

}  // namespace

ObjectViewTransform::ObjectViewTransform(const Context& settings)
    : viewName(settings.get_as("view_name", "top")),
      objectClass(settings.get_as("object_class", "")),
      bboxRecalcMethod(settings.get_as("bbox_recalc_method", "")) {
  if (bboxRecalcMethod == "middle_of_the_bottom") {
    recipe = Recipe::kMiddleOfTheBottom;
  } else if (bboxRecalcMethod == "bottom") {
    recipe = Recipe::kBottom;
  } else if (bboxRecalcMethod.empty() || bboxRecalcMethod == "no") {
    recipe = Recipe::kAsIs;
  }
  if (const Context* threshold = settings.findMember("confidence_threshold"))
    confidenceThreshold = threshold->retype_as<double>();

  const Context& calibration = settings.at("calibration");
  const std::vector<cv::Point2d> camera = readPoints(calibration.at("camera_points"));
  const std::vector<cv::Point2d> view = readPoints(calibration.at("view_points"));
  RASSERT_MSG(camera.size() == view.size(), kUnequalPairs,
              "calibration points count for camera and view is not equal");
  RASSERT_MSG(camera.size() >= kMinPairs, kTooFewPairs,
              "calibration points count shouldn't be less 4");
  homography = cv::findHomography(camera, view, kFitMethod, kReprojectionThreshold, cv::noArray(),
                                  kMaxIterations, kConfidence);
  if (!homography.empty()) {
    for (int i = 0; i < 9; ++i) h[i] = homography.at<double>(i / 3, i % 3);
  }
}

ObjectViewTransform::~ObjectViewTransform() = default;

void ObjectViewTransform::operator()(Context& data) {
  if (!data.isObject()) return;
  Context* objects = data.findMember("objects");
  if (objects == nullptr) return;
  for (Context& object : *objects) {
    const std::string& kind = exactMember<std::string>(object, "class");
    if (!objectClass.empty() && kind != objectClass) continue;
    const double score = exactMember<double>(object, "score");
    // A score that is not a number is not below the threshold either.
    if (!(score < confidenceThreshold)) transformView(object);
  }
}

void ObjectViewTransform::transformView(Context& object) {
  std::vector<double> box;
  if (const Context* bbox = object.findMember("bbox")) {
    box.reserve(bbox->size());
    for (const Context& value : *bbox) box.push_back(value.get<double>());
  }

  // --- The recipe: box to coordinates.
  std::vector<double> values;
  const bool oneEdge = recipe == Recipe::kMiddleOfTheBottom || recipe == Recipe::kBottom;
  if (oneEdge && box.size() < 4) {
    throw std::invalid_argument(describeObject(object) + ": \"bbox\" holds " +
                                std::to_string(box.size()) + " values, the method \"" +
                                bboxRecalcMethod + "\" needs x1, y1, x2, y2");
  }
  switch (recipe) {
    case Recipe::kMiddleOfTheBottom: values = {(box[0] + box[2]) * 0.5, box[3]}; break;
    case Recipe::kBottom: values = {box[0], box[3], box[2], box[3]}; break;
    case Recipe::kAsIs: values = std::move(box); break;
    case Recipe::kUnknown:
      vud::utils::rassert::failError("unknown method: " + bboxRecalcMethod, kUnknownMethod);
  }
  RASSERT_MSG(values.size() % 2 == 0, kOddCount, "coordinates count should be even");

  // --- Coordinates to points, through the homography.
  Context mapped({});
  if (!values.empty()) {
    // Without a fit OpenCV's own error says so.
    if (homography.empty()) {
      std::vector<cv::Point2d> points{{values[0], values[1]}};
      cv::perspectiveTransform(points, points, homography);
    }
    mapped.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); i += 2) {
      const double x = values[i];
      const double y = values[i + 1];
      const double w = h[6] * x + h[7] * y + h[8];
      // A point on the horizon line maps to the origin, as perspectiveTransform does.
      const bool finite = std::fabs(w) > kHorizon;
      mapped.push_back(Context(finite ? (h[0] * x + h[1] * y + h[2]) / w : 0.0));
      mapped.push_back(Context(finite ? (h[3] * x + h[4] * y + h[5]) / w : 0.0));
    }
  }
  object["views"][viewName] = std::move(mapped);
}

}  // namespace vud::modules
