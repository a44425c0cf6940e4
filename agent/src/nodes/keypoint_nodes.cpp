/*
 * Turns tracked persons into skeletons and then into separately tracked joints, as two queue
 * nodes. The pose node reduces a task to its bodies, gives them integer ids and lets the estimator
 * block work on the task. The joints node reads the key points of such tasks, appends one object
 * per visible joint and remembers the reported names per track in its node context. Comparing that
 * memory with the next task yields the joints that were lost, which leave on a link of their own.
 * The two constructors at the end tie these functions to their links by name.
 */
#include "nodes/keypoint_nodes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "queue/internal_task_package_handler.h"
#include "vud/modules/pose/hpe_resnet_v1d_module.h"

namespace keypoint_nodes {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;
using BlockFactory = GenericHandlerConstructor::ProcessingBlockConstructor;
// Per track, the joint names reported in the previous task.
using ActiveJoints = std::map<unsigned long, std::set<std::string>>;

namespace {

// Both start with a slash because they are appended to the zoo path as it stands; an empty zoo
// path therefore gives a path from the root.
constexpr const char* kModelFile = "/human_pose_estimator/heavy/topdown_hpe.enc";
constexpr const char* kLabelFile = "/human_pose_estimator/heavy/label_map_keypoints.txt";
constexpr double kDefaultThreshold = 0.5;
constexpr double kDefaultBoxScale = 0.2;
// A joint box reaches at least this far from its point, each way.
constexpr float kMinHalfSize = 0.01F;

// The negated test also catches NaN, which fails every comparison, so NaN, zero and negative
// values all become 0. The upper limit is 2^63: converting that or more to int64_t is undefined in
// C++, so it is capped first. 3.9 becomes 3.
int64_t floatingIdentifier(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

double clamp01(double value) { return std::max(std::min(value, 1.0), 0.0); }

// The cast selects the constructor for a const Context, so the data handed to an output link is
// left as it was and the caller can go on using it.
Queue::Task copyIntoTask(Context& data, Helper& /*helper*/) {
  return Queue::Task(static_cast<const Context&>(data));
}

void passUnchanged(Queue::Task& /*task*/, Helper& /*helper*/) {}

}  // namespace

// Floating ids go through the capped conversion above, and other types are left to retype_as. The
// result is a plain number, so a caller can store it back over the id it was read from.
int64_t trackIdentifier(const Context& id) {
  if (id.is<double>()) return floatingIdentifier(id.get<double>());
  if (id.is<float>()) return floatingIdentifier(id.get<float>());
  return id.retype_as<int64_t>();
}

// ---------------------------------------------------------------------------
// Pose node

Context estimatorConfiguration(const Context& settings) {
  // get_as converts, so a number can stand for a boolean, whereas get wants the stored type
  // itself. Everything is read before the configuration is built, and an unsuitable value fails
  // before poseSettings asks for a new block.
  const std::string zoo = settings.get<std::string>("modelzoo_path", "");
  const bool useTensorRt = settings.get_as<bool>("use_tensorrt", false);
  const bool useFp16 = settings.get<bool>("use_fp16", true);
  const bool useCuda = settings.get<bool>("use_cuda", false);
  const bool useLegacy = settings.get_as<bool>("use_legacy_onnx", false);
  const bool rawOutput = settings.get_as<bool>("raw_output", false);
  const auto device = settings.get<int64_t>("device_id", 0);

  Context config;
  config["model_path"] = zoo + kModelFile;
  config["model_version"] = int64_t{2};
  config["label_map"] = zoo + kLabelFile;
  config["use_cuda"] = useCuda;
  config["use_legacy"] = useLegacy;
  config["raw_output"] = rawOutput;
  config["device_id"] = device;
  config["use_tensorrt"] = useTensorRt;
  config["ONNXRuntime"]["use_fp16"] = useFp16;
  config["ONNXRuntime"]["use_cache"] = true;
  // The runtime's folder; the runtime checks that the program allows it.
  if (const Context* library = settings.findMember("library_path"))
    config["ONNXRuntime"]["library_path"] = library->get<std::string>();
  return config;
}

namespace {

void poseSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& /*helper*/,
                  BlockFactory& makeBlock) {
  makeBlock(estimatorConfiguration(settings));
}

// Without a block the task keeps all its objects and their original ids. With one, objects of
// another class, or of none, are removed for good, and if no body is left the estimator is not run
// but the task still goes on, with empty "objects".
void estimatePoses(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  if (!block) return;
  Context& objects = task.at("objects");
  for (auto it = objects.begin(); it != objects.end();) {
    const Context* kind = it->findMember("class");
    const bool body = kind != nullptr && kind->get<std::string>() == "body";
    // Every object, whatever its class: the estimator reads 64-bit ids.
    Context& id = it->at("id");
    id = trackIdentifier(id);
    if (body) {
      ++it;
    } else {
      // erase returns the element after the removed one, so the iterator advances here or in the
      // other branch, never in both; otherwise an object would be skipped.
      it = objects.erase(it);
    }
  }
  if (objects.empty()) return;
  (*block)(task);
}

// ---------------------------------------------------------------------------
// Joints node

void jointsSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& helper,
                    BlockFactory& /*makeBlock*/) {
  // Both values are read before the context is touched, so a setting that cannot be converted
  // leaves the previous thresholds and joints in place.
  const double threshold =
      settings.get_as<double>("keypoint_confidence_threshold", kDefaultThreshold);
  const auto scale =
      static_cast<float>(settings.get_as<double>("keypoint_bbox_size_scale", kDefaultBoxScale));
  Context& d = helper.getNodeContext();
  // Forgotten without lost reports: the new settings start a new story.
  d["active_tracks"] = ActiveJoints();
  d["keypoint_confidence_threshold"] = threshold;
  d["keypoint_bbox_size_scale"] = scale;
}

// A task without objects is forwarded at once and reports no loss: the remembered joints stay as
// they are and are compared with the next task that has objects.
void trackJoints(Queue::Task& task, Helper& helper) {
  Context* objects = task.findMember("objects");
  if (objects == nullptr || objects->empty()) {
    helper.callOutputFunctor("joints_track_out", task);
    return;
  }
  Context& d = helper.getNodeContext();
  const double threshold = d.at("keypoint_confidence_threshold").get<double>();
  const auto half = static_cast<float>(d.at("keypoint_bbox_size_scale").get_as<double>()) * 0.5F;
  // The entry may be missing or hold another type, so it is made an empty map before it is used by
  // reference. Changes to active therefore go straight into the node context.
  Context& entry = d["active_tracks"];
  if (!entry.is<ActiveJoints>()) entry = ActiveJoints();
  ActiveJoints& active = entry.as<ActiveJoints>();

  ActiveJoints current;
  // New joints are collected apart and appended after the loop, because growing "objects" while
  // iterating over it would invalidate the iteration.
  std::vector<Context> joints;
  for (Context& object : *objects) {
    const Context* keypoints = object.findMember("keypoints");
    if (keypoints == nullptr) continue;
    const Context& box = object.at("bbox");
    const double bx1 = clamp01(box[0L].get<double>());
    const double by1 = clamp01(box[1L].get<double>());
    const double bx2 = clamp01(box[2L].get<double>());
    const double by2 = clamp01(box[3L].get<double>());
    const auto id = object.at("id").get_as<int64_t>();
    const auto track = static_cast<unsigned long>(id);
    // With the default scale of 0.2, half is 0.1: a body 0.4 wide gives joints a half width of
    // 0.04, and one 0.05 wide would give 0.005, which is raised to 0.01.
    const double halfWidth = std::max(static_cast<float>(bx2 - bx1) * half, kMinHalfSize);
    const double halfHeight = std::max(static_cast<float>(by2 - by1) * half, kMinHalfSize);
    std::set<std::string>& seen = current[track];
    for (auto it = keypoints->kvbegin(); it != keypoints->kvend(); ++it) {
      const std::string& name = it->first;
      const Context& point = it->second;
      const Context* confidence = point.findMember("confidence");
      // A confidence equal to the threshold counts as visible. A joint skipped here is not entered
      // in seen, so it is reported lost if the previous task had it.
      if (confidence == nullptr || threshold > confidence->get<double>()) continue;
      Context joint;
      joint["confidence"] = *confidence;
      joint["id"] = id;
      joint["class"] = name;
      joint["type"] = name;
      if (const Context* proj = point.findMember("proj")) {
        const double px = (*proj)[0L].get<double>();
        const double py = (*proj)[1L].get<double>();
        const double x1 = clamp01(px - halfWidth);
        const double y1 = clamp01(py - halfHeight);
        const double x2 = clamp01(px + halfWidth);
        const double y2 = clamp01(py + halfHeight);
        // With a half width of 0.04, a point at x = 1.1 has both edges clamped to 1 and is
        // dropped, while one at 1.02 keeps a box from 0.98 to 1.
        if (x2 - x1 <= 0 || y2 - y1 <= 0) continue;  // off the frame: not seen
        joint["bbox"] = Context{x1, y1, x2, y2};
        joint["proj"] = *proj;
      }
      joint["_parent_id"] = id;
      joint["_parent_bbox"] = box;
      joint["processing_only"] = true;
      joints.push_back(std::move(joint));
      seen.insert(name);
      const auto before = active.find(track);
      if (before != active.end()) {
        // Seen again, so it is struck off the old list. What remains in active after the loop is
        // exactly what disappeared, including every joint of a track that is gone.
        before->second.erase(name);
        if (before->second.empty()) active.erase(before);
      }
    }
  }
  for (Context& joint : joints) objects->push_back(std::move(joint));
  // The outputs are copies of the task: let them share its nodes. Nothing
  // below changes the task through a reference taken before.
  task.allowSharing();

  // What the previous task reported and this one does not.
  if (!active.empty()) {
    // The copy keeps the frame data, and only its "objects" are replaced. If a track had two
    // joints and one is seen again, the list holds one entry, with the track's id and the joint's
    // name but no box.
    Context lost(static_cast<const Context&>(task));
    Context& gone = lost["objects"];
    gone = Context({});
    for (const auto& [track, names] : active) {
      for (const std::string& name : names) {
        Context joint;
        joint["id"] = track;
        joint["class"] = name;
        joint["type"] = name;
        gone.push_back(std::move(joint));
      }
    }
    helper.callOutputFunctor("joints_lost_out", lost);
  }
  // The old map has to be read out first; from here on this task is the one to compare with, so
  // each loss is reported once.
  active = std::move(current);
  helper.callOutputFunctor("joints_track_out", task);
}

}  // namespace

}  // namespace keypoint_nodes

// Only the tracking link runs the estimator. Tasks about lost objects pass through unchanged on
// their own link, and the per-stream package handler is attached to the tracking link alone.
GenericHandlerConstructor getTopDownHpeConstructor() {
  namespace k = keypoint_nodes;
  GenericHandlerConstructor node =
      GenericHandlerConstructor::make<vud::modules::HpeResnetV1DModule>(
          "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  node.addSettingsFetchHandler(k::poseSettings)
      .addInputOutputHandler(
          "tracking_inout", k::content::FRAME | k::content::DETECTION | k::content::TRACKING,
          k::content::FRAME | k::content::DETECTION | k::content::TRACKING | k::content::SKELETONS,
          k::estimatePoses, {}, true)
      .addInputOutputHandler(
          "lost_inout", k::content::FRAME | k::content::DETECTION | k::content::LOST,
          k::content::FRAME | k::content::DETECTION | k::content::LOST | k::content::SKELETONS,
          k::passUnchanged, {}, true)
      .addTaskPackageHandler("tracking_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

// This node has no processing block; its state is the node context. The two output names must
// match the strings trackJoints passes to callOutputFunctor, so a link is renamed in both places.
GenericHandlerConstructor getSkeletonJointsTrackerConstructor() {
  namespace k = keypoint_nodes;
  const QueueBaseTypes::ContentType skeletons =
      k::content::FRAME | k::content::DETECTION | k::content::TRACKING | k::content::SKELETONS;
  GenericHandlerConstructor node("SkeletonJointsTracker");
  node.addSettingsFetchHandler(k::jointsSettings)
      .addInputOutputHandler("skeletons_in", skeletons, skeletons, k::trackJoints, {}, true)
      .addOutputHandler("joints_track_out", skeletons, k::copyIntoTask, true)
      .addOutputHandler(
          "joints_lost_out",
          k::content::FRAME | k::content::DETECTION | k::content::LOST | k::content::SKELETONS,
          k::copyIntoTask, true)
      .addInputOutputHandler(
          "lost_inout", k::content::FRAME | k::content::DETECTION | k::content::LOST,
          k::content::FRAME | k::content::DETECTION | k::content::LOST | k::content::SKELETONS,
          k::passUnchanged, {}, true)
      .addTaskPackageHandler("skeletons_in", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}
