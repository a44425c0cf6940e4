#include "nodes/har_nodes.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "queue/internal_task_package_handler.h"
#include "vud/modules/action/har_posec3d_module.h"
#include "vud/utils/uuid.h"

namespace har_nodes {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;
using BlockFactory = GenericHandlerConstructor::ProcessingBlockConstructor;

namespace {

constexpr std::int64_t kAmountOfFrames = 24;
constexpr double kDefaultThreshold = 0.6;
constexpr double kDefaultGap = 2.0;
const char* const kClasses[] = {"sit", "lie", "fall", "fight"};

vud::modules::HarContainer containerOfSettings(const Context& s) {
  const auto window = s.get_as<std::int32_t>("har_window_size", 24);
  // A negative size would become a huge unsigned one.
  if (window < 2) {
    throw std::invalid_argument("HarContainer: \"har_window_size\" must be at least 2, not " +
                                std::to_string(window));
  }
  return vud::modules::HarContainer(
      static_cast<unsigned>(window), static_cast<double>(s.get_as<float>("har_time_interval", 2.3F)),
      static_cast<double>(s.get_as<float>("har_forgetting_time", 0.7F)),
      static_cast<double>(s.get_as<float>("har_step", 0.3F)),
      static_cast<double>(s.get_as<float>("har_min_confidence", 0.0F)), "linear");
}

// The persons with every "id" text as an unsigned number (std::stoull).
Context numericPersons(const Context& persons) {
  Context out = persons;
  for (Context& person : out) {
    Context& id = person.at("id");
    id = static_cast<std::uint64_t>(std::stoull(id.get<std::string>(), nullptr, 10));
  }
  return out;
}

Queue::Task copyIntoTask(Context& data, Helper& /*helper*/) {
  return Queue::Task(static_cast<const Context&>(data));
}

Context blockInfo(const std::string& id, const std::string& modification, const std::string& type,
                  std::int32_t version, const Context& config) {
  Context info;
  info["id"] = id;
  info["modification"] = modification;
  info["type"] = type;
  info["version"] = version;
  info["config"] = config;
  return info;
}

}  // namespace

// --- Skeleton history -------------------------------------------------------------

HarContainerProcessingBlock::HarContainerProcessingBlock(const Context& settings)
    : prototype(containerOfSettings(settings)), id(vud::utils::generateUUID()) {}

void HarContainerProcessingBlock::operator()(Context& task) {
  const Context* uuid = task.findMember("stream_uuid");
  const std::string stream = uuid != nullptr && uuid->is<std::string>() ? uuid->get<std::string>() : "";
  std::shared_ptr<vud::modules::HarContainer>& container = containers[stream];
  if (!container) container = std::make_shared<vud::modules::HarContainer>(prototype);
  container->put(task);
  Context windows = container->get();
  const Context* persons = windows.findMember("persons");
  if (persons == nullptr || persons->size() == 0) return;
  windows["amount_of_frames"] = kAmountOfFrames;
  task["har_container_data"] = std::move(windows);
}

Context HarContainerProcessingBlock::getBlockInfo() {
  return blockInfo(id, modification, type, version, config);
}

const vud::modules::HarContainer* HarContainerProcessingBlock::containerOf(
    const std::string& stream) const {
  const auto found = containers.find(stream);
  return found == containers.end() ? nullptr : found->second.get();
}

namespace {

void historySettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& /*helper*/,
                     BlockFactory& makeBlock) {
  makeBlock(settings);
}

void windowStep(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  if (!block) return;
  (*block)(task);
  Context persons({});
  if (const Context* data = task.findMember("har_container_data"))
    persons = numericPersons(data->at("persons"));
  task["objects"] = std::move(persons);
  helper.callOutputFunctor("skeleton_tensors_out", task);
}

}  // namespace

// --- Classifier -------------------------------------------------------------------

Context classifierConfiguration(const Context& settings) {
  const std::string zoo = settings.get<std::string>("modelzoo_path", "");
  const std::string model = settings.get<std::string>("model_file_name", "har_skel/skeleton_har.enc");
  const std::string labels =
      settings.get<std::string>("action_label_map_file_name", "har_skel/action_label_map.txt");
  Context config;
  config["model_path"] = zoo + "/" + model;
  config["action_label_path"] = zoo + "/" + labels;
  config["model_version"] = settings.get_as<std::int64_t>("model_version", 1);
  config["amount_of_frames"] = settings.get_as<std::int64_t>("amount_of_frames", kAmountOfFrames);
  config["device_id"] = settings.get_as<std::int64_t>("device_id", 0);
  config["use_cuda"] = settings.get<bool>("use_cuda", false);
  config["use_legacy"] = settings.get_as<bool>("use_legacy_onnx", false);
  config["use_tensorrt"] = settings.get_as<bool>("use_tensorrt", false);
  config["backend"] = std::string("Sophgo");
  config["key_len"] = std::int64_t{0};
  return config;
}

namespace {

void classifierSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/,
                        Helper& /*helper*/, BlockFactory& makeBlock) {
  makeBlock(classifierConfiguration(settings));
}

void classifyStep(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  if (!block) return;
  const Context* windows = task.findMember("har_container_data");
  if (windows == nullptr) return;
  Context work = *windows;
  (*block)(work);
  task["objects"] = numericPersons(work.at("persons"));
  task["har_data"] = std::move(work);
}

}  // namespace

// --- Aggregation ------------------------------------------------------------------

Context aggregationConfiguration(const Context& block) {
  std::set<std::string> enabled;
  if (const Context* classes = block.findMember("har_classes")) {
    for (std::size_t i = 0; i < classes->size(); ++i)
      enabled.insert((*classes)[static_cast<long>(i)].get<std::string>());
  } else {
    enabled = {"sit", "fight", "fall", "lie"};
  }
  Context config;
  for (const char* name : kClasses) {
    if (enabled.count(name) == 0) continue;
    Context entry;
    entry["max_merge_time_gap"] = block.get_as<double>("max_merge_time_gap", 0.0);
    entry["treshold"] = block.get_as<double>(std::string(name) + "_treshold", kDefaultThreshold);
    entry["actions"].push_back(std::string(name));
    entry["operation"] = std::string("sum");
    config[name] = std::move(entry);
  }
  return config;
}

HarHllProcessingBlock::HarHllProcessingBlock(const Context& configuration)
    : id(vud::utils::generateUUID()) {
  const Context classes = aggregationConfiguration(configuration);
  aggregator = std::make_unique<vud::modules::ActionAggregator>(classes);
  merger = std::make_unique<vud::modules::ProcessMerger>(classes);
}

void HarHllProcessingBlock::operator()(Context& task) {
  Context& windows = task["har_data"];
  (*aggregator)(windows);
  task["harHll_processes"] = merger->put(windows);
}

Context HarHllProcessingBlock::getBlockInfo() {
  return blockInfo(id, modification, type, version, config);
}

namespace {

void aggregationSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/,
                         Helper& /*helper*/, BlockFactory& makeBlock) {
  Context config;
  for (const char* name : kClasses) {
    const std::string key = std::string(name) + "_treshold";
    config[key] = settings.get_as<double>(key, kDefaultThreshold);
  }
  config["max_merge_time_gap"] = settings.get_as<double>("max_merge_time_gap", kDefaultGap);
  config["har_classes"] = settings.at("har_classes");
  makeBlock(config);
}

void aggregationStep(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  if (!block) return;
  if (!task.contains("har_data")) return;
  (*block)(task);
  Context& result = task["harHll_processes"];
  Context& processes = result["processes"];
  if (!processes.isArray()) processes = Context({});
  for (Context& process : processes) {
    const Context& object = process.at("object");
    const std::string text = object.at("id").get<std::string>();
    process["numerical_id"] = static_cast<std::uint64_t>(std::stoull(text, nullptr, 10));
    if (const Context* box = object.findMember("bbox")) process["bbox"] = *box;
  }
  task["har_data"] = std::move(result);
  task.erase("harHll_processes");
}

}  // namespace

}  // namespace har_nodes

GenericHandlerConstructor getHarContainerConstructor() {
  namespace h = har_nodes;
  const QueueBaseTypes::ContentType skeletons =
      h::content::FRAME | h::content::DETECTION | h::content::TRACKING | h::content::SKELETONS;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<h::HarContainerProcessingBlock>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  node.addSettingsFetchHandler(h::historySettings)
      .addInputHandler("skeleton_in", skeletons, h::windowStep, {})
      .addOutputHandler("skeleton_tensors_out", skeletons | h::content::SKELETON_TENSORS,
                        h::copyIntoTask, true)
      .addTaskPackageHandler("skeleton_in", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

GenericHandlerConstructor getHarPoseConstructor() {
  namespace h = har_nodes;
  const QueueBaseTypes::ContentType tensors = h::content::FRAME | h::content::DETECTION |
                                              h::content::TRACKING | h::content::SKELETONS |
                                              h::content::SKELETON_TENSORS;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<vud::modules::HarPoseC3DModule>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  node.addSettingsFetchHandler(h::classifierSettings)
      .addInputOutputHandler("skeletons_inout", tensors, tensors | h::content::ACTIONSCORE,
                             h::classifyStep, {}, true)
      .addTaskPackageHandler("skeletons_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

GenericHandlerConstructor getHarHllConstructor() {
  namespace h = har_nodes;
  const QueueBaseTypes::ContentType scores = h::content::FRAME | h::content::DETECTION |
                                             h::content::TRACKING | h::content::SKELETONS |
                                             h::content::SKELETON_TENSORS | h::content::ACTIONSCORE;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<h::HarHllProcessingBlock>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  node.addSettingsFetchHandler(h::aggregationSettings)
      .addInputOutputHandler("actions_score_inout", scores, scores | h::content::HAR_PROCESSES,
                             h::aggregationStep, {}, true)
      .addTaskPackageHandler("actions_score_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}
