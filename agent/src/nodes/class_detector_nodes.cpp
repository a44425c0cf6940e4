/*
 * Turns node settings into detector configurations and runs the resulting detectors on frame
 * tasks, for two kinds of pipeline node. At a settings fetch a handler calls makeBlock; the new
 * block derives its configuration in a static function and hands it to a vud detection module. A
 * frame then reaches a task handler, which looks up the node's current block and edits the task in
 * place. The object node filters by class in that handler, with a set kept in the node context,
 * while the RarizidEve block filters its own result. The two functions at the end tie these pieces
 * to a link.
 */
#include "nodes/class_detector_nodes.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "queue/internal_task_package_handler.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/detection/detection_modules.h"
#include "vud/modules/detection/human_rarizid_eve_module.h"
#include "vud/utils/uuid.h"

namespace class_detectors {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;
using BlockFactory = GenericHandlerConstructor::ProcessingBlockConstructor;

namespace {

// "device_id" is read only when present, and then exactly as a 64-bit integer.
int64_t deviceOf(const Context& settings) {
  // A missing member gives device 0, but one of another type is an error: 1.0 is stored as a
  // floating-point number, so get throws.
  const Context* device = settings.findMember("device_id");
  return device != nullptr ? device->get<int64_t>() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object detector

ObjectDetectionModule::ObjectDetectionModule(const Context& settings)
    : configuration(detectorConfiguration(settings)) {
  // The configuration is complete here, because member initialisers finish before the constructor
  // body starts.
  detector = std::make_shared<vud::modules::ObjectsDetectionModule>(
      configuration, std::shared_ptr<vud::inference::ProcessingServer>());
}

void ObjectDetectionModule::operator()(Context& frame) {
  if (!detector) throw std::runtime_error("phone detector doesn't exist");
  (*detector)(frame);
}

Context ObjectDetectionModule::detectorConfiguration(const Context& settings) {
  const std::string zoo = settings.get<std::string>("modelzoo_path", "");
  const double confidence = settings.get_as<double>("detector_min_confidence", 0.4);
  const bool useCuda = settings.get<bool>("use_cuda", false);
  const int64_t device = deviceOf(settings);
  const bool useLegacy = settings.get<bool>("use_legacy", false);
  // The name is appended to modelzoo_path as it stands, so one of the two has to bring the slash:
  // "/zoo" and "objects.accmodel" give "/zooobjects.accmodel".
  const std::string file =
      settings.get<std::string>("model_file_name", "/object_detector/dsm-objects-0015.onnx");

  Context config;
  // The node runs on the accelerator whatever the settings ask for.
  config["backend"] = std::string("Sophgo");
  config["model_path"] = zoo + file;
  config["bgr_to_rgb"] = true;
  config["confidence_threshold"] = confidence;
  config["iou_threshold"] = settings.get_as<double>("iou_threshold", 0.5);
  config["raw_output"] = false;
  config["use_cuda"] = useCuda;
  config["device_id"] = device;
  config["use_legacy"] = useLegacy;
  // Stays absent from the configuration when the settings lack it, instead of getting a default. A
  // floating-point 16.0 is accepted and becomes 16.
  if (const Context* keyLength = settings.findMember("key_len"))
    config["key_len"] = keyLength->get_as<int64_t>();
  // One setting feeds both thread counts. get_as converts between number types, so 2.0 counts as
  // 2.
  const auto cores = settings.get_as<int64_t>("cpu_cores", 1);
  config["intra_op_num_threads"] = cores;
  config["inter_op_num_threads"] = cores;
  if (const Context* mapping = settings.findMember("class_mapping")) {
    // retype_as cuts 2.9 down to 2 but throws on the string "2" and on true. A mapping that is an
    // array already throws at kvcbegin.
    std::map<std::string, int> table;
    for (auto it = mapping->kvcbegin(); it != mapping->kvcend(); ++it)
      table[it->first] = it->second.retype_as<int>();
    config["class_mapping"] = std::move(table);
  }
  // A value that is not an array gives an empty name list here; in the node,
  // objectDetectorSettings has refused it before this runs. An entry that is not a string throws.
  if (const Context* classes = settings.findMember("classes")) {
    std::vector<std::string> names;
    if (classes->isArray()) {
      for (const Context& name : *classes) names.push_back(name.get<std::string>());
    }
    config["classes"] = std::move(names);
  }
  config["ONNXRuntime"]["use_fp16"] = settings.get<bool>("use_fp16", true);
  // get_as lets a numeric 1 count as true, whereas use_cuda is read with get and throws on it.
  config["use_tensorrt"] = settings.get_as<bool>("use_tensorrt", false);
  config["ONNXRuntime"]["use_cache"] = true;
  return config;
}

namespace {

void objectDetectorSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/,
                            Helper& helper, BlockFactory& makeBlock) {
  // A missing "classes" throws here, before anything in the node has changed, so the earlier set
  // and block stay in use.
  const Context& classes = settings.at("classes");
  // A single name would otherwise read as no class at all, and every object
  // would be dropped without a word.
  if (!classes.isArray()) throw std::runtime_error("\"classes\" must be an array of class names");
  // Filled aside first, so that a name that is not a string throws while the stored set is still
  // the old one. Repeated names collapse into one.
  std::set<std::string> kept;
  for (const Context& name : classes) kept.insert(name.get<std::string>());
  // Stored before the block is built: the new set is in force even when makeBlock throws, for
  // instance on a model that does not load.
  helper.getNodeContext()["classes_set"] = std::move(kept);
  makeBlock(settings);
}

void detectObjects(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  // This return must stay ahead of the "classes_set" lookup, which would throw in a node that has
  // not yet accepted any settings.
  if (!block) return;
  (*block)(task);
  const auto& kept = helper.getNodeContext().at("classes_set").as<std::set<std::string>>();
  // A detector that found nothing may leave "objects" out, and later readers still get an array.
  if (!task.contains("objects")) task["objects"] = Context({});
  Context& objects = task.at("objects");
  for (auto it = objects.begin(); it != objects.end();) {
    // The comparison is exact, so "Car" does not pass for "car". Only this branch advances the
    // iterator, because erase already returns the element after the removed one.
    if (kept.count(it->at("class").get<std::string>()) != 0) {
      ++it;
    } else {
      it = objects.erase(it);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RarizidEve detector

RarizidEveProcessingBlock::RarizidEveProcessingBlock(const Context& settings)
    : blockId(vud::utils::generateUUID()), configuration(detectorConfiguration(settings)) {
  detector = std::make_shared<vud::modules::HumanRarizidEveModule>(configuration);
}

Context RarizidEveProcessingBlock::detectorConfiguration(const Context& settings) {
  const std::string zoo = settings.get<std::string>("modelzoo_path", "");
  const double confidence = settings.get_as<double>("detector_min_confidence", 0.1);
  const bool useCuda = settings.get<bool>("use_cuda", false);
  const int64_t device = deviceOf(settings);
  const bool useLegacy = settings.get<bool>("use_legacy", false);
  const std::string file =
      settings.get<std::string>("model_file_name", "/body_detector/rarizideve_cabins.enc");

  Context config;
  config["model_path"] = zoo + file;
  config["bgr_to_rgb"] = true;
  config["confidence_threshold"] = confidence;
  // Fixed: the network's boxes overlap differently from a grid detector's.
  config["iou_threshold"] = 0.6;
  config["raw_output"] = false;
  config["use_cuda"] = useCuda;
  config["device_id"] = device;
  config["use_legacy"] = useLegacy;
  config["intra_op_num_threads"] = settings.get_as<int64_t>("cpu_cores", 1);
  config["inter_op_num_threads"] = settings.get_as<int64_t>("cpu_cores", 1);
  config["backend"] = std::string("Sophgo");
  config["key_len"] = int64_t{0};
  // Read with get, unlike the object detector's setting of the same name, so a numeric 1 throws
  // here.
  config["use_tensorrt"] = settings.get<bool>("use_tensorrt", false);
  return config;
}

void RarizidEveProcessingBlock::operator()(Context& frame) {
  if (!detector) throw std::runtime_error("person detector doesn't exist");
  (*detector)(frame);
  keepBodies(frame);
}

// Filters in place. An object without "class" throws std::out_of_range instead of being dropped. A
// default Context is not an object and takes the else branch, where operator[] gives it the
// member.
void RarizidEveProcessingBlock::keepBodies(Context& frame) {
  if (frame.isObject() && frame.contains("objects")) {
    Context& objects = frame.at("objects");
    for (auto it = objects.begin(); it != objects.end();) {
      if (it->at("class").get<std::string>() == "body") {
        ++it;
      } else {
        it = objects.erase(it);
      }
    }
  } else {
    frame["objects"] = Context({});
  }
}

Context RarizidEveProcessingBlock::getBlockInfo() {
  Context info;
  info["modification"] = modificationName;
  info["id"] = blockId;
  info["type"] = typeName;
  info["version"] = version;
  info["config"] = configuration;
  return info;
}

namespace {

void detectBodies(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  // Returning before the conversion also leaves "image" as the ImageBlobData it came as.
  if (!block) return;
  // A header sharing the blob's pixels; the array-blob form written over
  // "image" keeps them alive once the image blob is gone.
  const cv::Mat pixels = task.at("image").as<vud::data::ImageBlobData>();
  // An "image" of any other type has already thrown in the as call above, so the member is cleared
  // only once its pixels are in hand.
  task["image"] = Context();
  vud::data::cvMatToBsmShared(task["image"], pixels);
  (*block)(task);
}

}  // namespace

}  // namespace class_detectors

GenericHandlerConstructor getObjectDetectionHandlerNodeConstructor() {
  namespace c = class_detectors;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<c::ObjectDetectionModule>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  // Both handlers are registered under the same link name, which is what applies the stream
  // updater to the tasks detectObjects receives.
  node.addSettingsFetchHandler(c::objectDetectorSettings)
      .addInputOutputHandler("detector_inout", c::content::FRAME,
                             c::content::FRAME | c::content::DETECTION, c::detectObjects, {}, true)
      .addTaskPackageHandler("detector_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

GenericHandlerConstructor getRarizidEveNodeConstructor() {
  namespace c = class_detectors;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<c::RarizidEveProcessingBlock>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  // No class set is stored for this node: its block keeps "body" objects by itself, so a settings
  // fetch only has to build the block.
  node.addSettingsFetchHandler(
          [](const c::Context& settings, std::shared_ptr<Queue>&,
             GenericHandlerConstructor::AccessHelper&,
             GenericHandlerConstructor::ProcessingBlockConstructor& makeBlock) {
            makeBlock(settings);
          })
      .addInputOutputHandler("detector_inout", c::content::FRAME,
                             c::content::FRAME | c::content::DETECTION | c::content::SKELETONS,
                             c::detectBodies, {}, true)
      .addTaskPackageHandler("detector_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}
