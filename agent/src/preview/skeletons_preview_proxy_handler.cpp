/*
 * Turns tasks with key points into drawing functions for a stream's preview. The settings functor
 * stores the threshold and the proxy id in the node context. The task functor then binds its own
 * copy of the objects, the current threshold and the crop normaliser into one closure, so later
 * settings leave drawings already sent unchanged. When the closure runs, each object's key points
 * are matched against a connection table kept as sorted names and index pairs, and then its dots
 * and bones are drawn. Settings must come before the first task, because the threshold is read
 * there without a default.
 */
#include "preview/skeletons_preview_proxy_handler.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "preview/preview_proxy.h"
#include "queue/queue_base_types.h"

namespace skeletons_preview {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;

namespace {

constexpr const char* kThreshold = "keypoint_confidence_threshold";
constexpr double kDefaultThreshold = 0.5;
constexpr int kDotRadius = 4;
constexpr int kSolidThickness = 2;
constexpr int kDashThickness = 1;
constexpr float kDashStep = 0.1F;
// Pixels beyond this are no place on any image; they would not fit an int.
constexpr double kPixelLimit = 1 << 30;

const cv::Scalar kColor(255, 0, 255, 0);
const cv::Scalar kInRegionColor(135, 0, 75, 0);

// Size of the fixed arrays that hold one skeleton. The table names 19 different joints, and
// bones() refuses a table with more than 24.
constexpr std::size_t kMaxJoints = 24;

// The connection table as indexes into its sorted joint names, resolved once.
struct Bones {
  std::vector<std::string> names;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

const Bones& bones() {
  // A function-local static is built once even when several threads draw; if building throws, the
  // next call tries again.
  static const Bones made = [] {
    Bones b;
    std::map<std::string, std::size_t> index;
    for (const auto& [first, second] : jointsConnectionList()) {
      // The zeros are placeholders. The map sorts the names and merges repeats, such as
      // left_elbow, which ends one bone and starts another.
      index.emplace(first, 0);
      index.emplace(second, 0);
    }
    for (auto& [name, i] : index) {
      // Walking in key order makes each index equal the name's place in the sorted list:
      // left_ankle is 0, left_ear 1, left_elbow 2. The walk in drawSkeleton depends on this order.
      i = b.names.size();
      b.names.push_back(name);
    }
    for (const auto& [first, second] : jointsConnectionList())
      b.pairs.emplace_back(index.at(first), index.at(second));
    // Indexes from this table go unchecked into arrays of kMaxJoints, so a longer table has to
    // stop here.
    if (b.names.size() > kMaxJoints) throw std::logic_error("too many joints in the table");
    return b;
  }();
  return made;
}

struct Joint {
  bool present = false;
  bool weak = false;
  // Fractions of the frame image.
  cv::Point2f at;
};

bool isDouble(const Context& value) { return value.is<double>(); }

// A key point with two double "proj" elements and a double "confidence",
// else a missing one.
Joint readJoint(const Context* keypoint, double threshold, const CroppNormalizer& normalizer,
                const cv::Size& size) {
  Joint joint;
  if (keypoint == nullptr || !keypoint->isObject()) return joint;
  const Context* proj = keypoint->findMember("proj");
  const Context* confidence = keypoint->findMember("confidence");
  // The size is tested before the elements are touched. The type test is strict: an integer 1 is
  // no double, so it makes the joint a missing one.
  if (proj == nullptr || !proj->isArray() || proj->size() < 2 || confidence == nullptr ||
      !isDouble(*confidence) || !isDouble((*proj)[0L]) || !isDouble((*proj)[1L])) {
    return joint;
  }
  joint.at = normalizer.normalizePoint(cv::Point2f(static_cast<float>((*proj)[0L].get<double>()),
                                                   static_cast<float>((*proj)[1L].get<double>())));
  const double x = size.width * static_cast<double>(joint.at.x);
  const double y = size.height * static_cast<double>(joint.at.y);
  // Must come before drawDot casts to int, where a value outside the int range is undefined
  // behaviour.
  if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > kPixelLimit ||
      std::abs(y) > kPixelLimit) {
    return joint;
  }
  joint.present = true;
  // Strictly below: a confidence of exactly 0.5 with a threshold of 0.5 still counts as confident.
  joint.weak = confidence->get<double>() < threshold;
  return joint;
}

void drawDot(cv::Mat& image, const Joint& joint, const cv::Scalar& color) {
  // A weak joint loses its dot but stays present, so bones still reach it.
  if (joint.weak) return;
  const cv::Point centre(static_cast<int>(image.cols * static_cast<double>(joint.at.x)),
                         static_cast<int>(image.rows * static_cast<double>(joint.at.y)));
  cv::circle(image, centre, kDotRadius, color, cv::FILLED, cv::LINE_8, 0);
}

// The result stays in floats, so dash ends are interpolated before cv::line turns them into whole
// pixels.
cv::Point2f toPixels(const cv::Mat& image, const cv::Point2f& at) {
  return {static_cast<float>(image.cols) * at.x, static_cast<float>(image.rows) * at.y};
}

// Cut into tenths of its length, every other one drawn from `a` on.
void drawDashedBone(cv::Mat& image, cv::Point2f a, cv::Point2f b, const cv::Scalar& color) {
  const cv::Point2f d = a - b;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // Two joints on one spot have no direction, and 1 / length would divide by zero.
  if (length == 0.0F) return;
  const float step = kDashStep * length;
  const float r = 1.0F / length;
  float t0 = 0.0F;
  for (int k = 0;; ++k) {
    const float t1 = t0 + step;
    // From (100,100) to (300,100) the step is 20; pieces with even k are drawn, 100 to 120, 140 to
    // 160 and so on up to 260 to 280. A piece that rounding carries past the end stops at b.
    const cv::Point2f end = t1 > length ? b : a * (1.0F - t1 * r) + b * (t1 * r);
    if (k % 2 == 0) {
      const cv::Point2f start = a * (1.0F - t0 * r) + b * (t0 * r);
      cv::line(image, start, end, color, kDashThickness, cv::LINE_8, 0);
    }
    if (t1 >= length) break;
    t0 = t1;
  }
}

// Whether the object asks not to be drawn; one that cannot say is not drawn.
bool hidden(const Context& object) {
  const Context* only = object.findMember("processing_only");
  if (only == nullptr) return false;
  try {
    // The value is converted, so a number 1 hides the object as true does; a text that cannot be
    // converted throws and hides it too.
    return only->get_as<bool>();
  } catch (const std::exception&) {
    return true;
  }
}

void drawSkeleton(cv::Mat& image, const Context& object, double threshold,
                  const CroppNormalizer& normalizer) {
  if (!object.isObject() || hidden(object)) return;
  const Context* keypoints = object.findMember("keypoints");
  if (keypoints == nullptr || !keypoints->isObject() || keypoints->empty()) return;
  const Context* presence = object.findMember("presence");
  const cv::Scalar& color = presence != nullptr && !presence->empty() ? kInRegionColor : kColor;

  // Both the key points and the table's names are in key order: one walk
  // finds the joints.
  const Bones& table = bones();
  std::array<Joint, kMaxJoints> joints{};
  std::size_t next = 0;
  // Names outside the table are passed over: left_eye moves next from left_elbow to left_foot,
  // which does not match, and a later left_foot still finds its place.
  for (const auto& [name, keypoint] : keypoints->items()) {
    while (next < table.names.size() && table.names[next] < name) ++next;
    // What remains sorts after the table's last name, so nothing more can match.
    if (next == table.names.size()) break;
    if (table.names[next] == name) {
      joints[next] = readJoint(&keypoint, threshold, normalizer, image.size());
    }
  }
  // One joint can belong to several bones; the flag draws its dot once per skeleton.
  std::array<bool, kMaxJoints> dotted{};
  auto dot = [&](std::size_t i) {
    if (dotted[i]) return;
    dotted[i] = true;
    drawDot(image, joints[i], color);
  };
  for (const auto& [first, second] : table.pairs) {
    if (!joints[first].present) continue;
    // Drawn before the second joint is looked at, so a shoulder without an elbow still gets its
    // dot.
    dot(first);
    if (!joints[second].present) continue;
    dot(second);
    const cv::Point2f a = toPixels(image, joints[first].at);
    const cv::Point2f b = toPixels(image, joints[second].at);
    if (joints[second].weak) {
      drawDashedBone(image, a, b, color);
    } else {
      cv::line(image, a, b, color, kSolidThickness, cv::LINE_8, 0);
    }
  }
}

void onSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& helper,
                GenericHandlerConstructor::ProcessingBlockConstructor& /*factory*/) {
  Context& state = helper.getNodeContext();
  // Settings without the key bring the threshold back to 0.5, even after an earlier 0.95.
  state[kThreshold] = settings.get_as<double>(kThreshold, kDefaultThreshold);
  preview_proxy::keepProxyId(settings, state);
}

void onTask(Queue::Task& task, Helper& helper) {
  const Context* found = task.findMember("objects");
  // A copy, because the drawing runs later on another thread. A task without objects still sends a
  // drawing, which then draws nothing.
  Context objects = found != nullptr ? *found : Context({});
  const Context& state = helper.getNodeContext();
  const double threshold = state.at(kThreshold).get<double>();
  const CroppNormalizer normalizer = preview_proxy::cropNormalizerOf(task);
  preview_proxy::sendDrawing(task, makeSkeletonsDrawing(std::move(objects), threshold, normalizer),
                             helper);
}

}  // namespace

// Keyed by the first joint, so a joint can start one bone only: a second pair with the same first
// name would be dropped silently. The ears and the nose form a closed triangle by each starting
// one side.
const std::map<std::string, std::string>& jointsConnectionList() {
  static const std::map<std::string, std::string> table = {
      {"left_ear", "right_ear"},     {"left_elbow", "left_wrist"},
      {"left_foot", "left_ankle"},   {"left_hip", "left_knee"},
      {"left_knee", "left_ankle"},   {"left_shoulder", "left_elbow"},
      {"left_wrist", "left_hand"},   {"nose", "left_ear"},
      {"right_ear", "nose"},         {"right_elbow", "right_wrist"},
      {"right_foot", "right_ankle"}, {"right_hip", "right_knee"},
      {"right_knee", "right_ankle"}, {"right_shoulder", "right_elbow"},
      {"right_wrist", "right_hand"}};
  return table;
}

PreviewDrawingFunction makeSkeletonsDrawing(Context objects, double threshold,
                                            const CroppNormalizer& normalizer) {
  return [objects = std::move(objects), threshold, normalizer](cv::Mat& image, const PreviewFont&) {
    for (const Context& object : objects) drawSkeleton(image, object, threshold, normalizer);
  };
}

}  // namespace skeletons_preview

GenericHandlerConstructor getSkeletonsPreviewProxyHandlerConstructor() {
  namespace s = skeletons_preview;
  GenericHandlerConstructor node("SkeletonsPreviewProxy");
  node.addSettingsFetchHandler(s::onSettings)
      .addInputHandler("tracks_in", s::content::FRAME | s::content::SKELETONS, s::onTask, {})
      .setWaitingBound("tracks_in", preview_proxy::kWaitingTracks);
  return node;
}
