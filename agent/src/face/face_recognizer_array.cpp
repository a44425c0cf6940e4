#include "face/face_recognizer_array.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "database/ruzode_service_request.h"
#include "face/engine_config_file.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "queue/internal_task_package_handler.h"
#include "queue/queue_base_types.h"
#include "vud/data/context_path.h"
#include "vud/utils/uuid.h"

using Context = vud::data::context::v2::Context;

namespace {

constexpr const char kRequestLink[] = "template_generation_request";
constexpr const char kOutputLink[] = "face_matching_request";
constexpr const char kEnableKey[] = "enable_templates_generation";
constexpr std::uint64_t kDefaultQueueSize = 300;

// The member of a settings tree, or an empty tree.
Context memberOrEmpty(const Context& settings, const char* key) {
  const Context* member = settings.findMember(key);
  return member != nullptr ? Context(*member) : Context();
}

}  // namespace

RuzodeRecognitionProcessingBlock::RuzodeRecognitionProcessingBlock(const Context& blockSettings)
    : id(vud::utils::generateUUID()), config(blockSettings) {
  const deze::Config recognizerFile = face_recognizer_array::recognizerConfig(blockSettings);
  const auto container =
      blockSettings.get("facerec_service", std::shared_ptr<ruzode_service::Container>());
  if (!container) return;
  // Engine objects of the shared service are made one at a time.
  container->access([&](const ruzode_service::Handle& service) {
    recognizer = service->createRecognizer(recognizerFile, true, false, false);
  });
}

void RuzodeRecognitionProcessingBlock::operator()(Context& content) {
  Context& objects = content["objects"];
  if (!objects.isArray() && !objects.isObject()) return;
  for (Context& object : objects) {
    const auto& sample = object["sdk_sample"].as<deze::light_shared_ptr<deze::RawSample>>();
    deze::light_shared_ptr<deze::Template> made = recognizer->processing(*sample);
    object["template"] = std::move(made);
  }
}

Context RuzodeRecognitionProcessingBlock::getBlockInfo() {
  Context info;
  info["modification"] = modification;
  info["id"] = id;
  info["type"] = type;
  info["version"] = version;
  info["config"] = config;
  return info;
}

namespace face_recognizer_array {

deze::Config recognizerConfig(const Context& blockSettings) {
  const std::string templateName =
      blockSettings.at("VUD_method_version").at("last_template_version").get_as<std::string>();
  deze::Config config(templateNameToMethodRecognizerFilename(templateName));
  const Context overrides = memberOrEmpty(blockSettings, "recognizer_override_parameters");
  if (overrides.empty()) return config;
  for (auto it = overrides.kvcbegin(); it != overrides.kvcend(); ++it) {
    const Context& value = it->second;
    // A boolean reads as 1 or 0, numbers of any kind as doubles.
    config.overrideParameter(it->first, value.is<bool>() ? (value.get<bool>() ? 1.0 : 0.0)
                                                       : value.get_as<double>());
  }
  return config;
}

std::uint64_t recognizerArraySize(const Context& settings) {
  const float scale = settings.get_as<float>("processing_scale_factor", 1.5f);
  const bool limitFlag =
      settings.get_as<bool>("limit_recognizer_array_to_1_camera_when_cuda_is_on", true);
  if (scale <= 0.f) throw std::runtime_error("processing_scale_factor is less or equal than 0");
  const std::uint64_t refCount = settings.get_as<std::uint64_t>("ref_count", 0);
  const Context& overrides = settings.at("recognizer_override_parameters");
  bool cuda = false;
  if (overrides.isObject()) {
    if (const Context* useCuda = overrides.findMember("use_cuda")) {
      cuda = useCuda->get_as<bool>();
    }
  }
  const float x = limitFlag && cuda ? scale : scale * static_cast<float>(refCount);
  return static_cast<std::uint64_t>(std::ceil(std::max(x, 1.0f)));
}

}  // namespace face_recognizer_array

namespace {

using AccessHelper = GenericHandlerConstructor::AccessHelper;

// The template version comes from settings the local HTTP API can change:
// its recogniser file must be a file of the engine's configuration folder.
void checkRecognizerFile(const Context& settings, AccessHelper& helper) {
  const std::shared_ptr<ConfigurationPath>& paths = helper.getConfigurationPath();
  const std::string templateName =
      settings.at("VUD_method_version").at("last_template_version").get_as<std::string>();
  engine_config_file::checked(paths ? engine_config_file::folderOf(paths->homeDir) : "",
                              "VUD_method_version/last_template_version",
                              templateNameToMethodRecognizerFilename(templateName), "");
}

void onSettings(const Context& settings, std::shared_ptr<Queue>& queue, AccessHelper& helper,
                GenericHandlerConstructor::ProcessingBlockConstructor& makeBlock) {
  const bool enable = settings.get_as<bool>(kEnableKey, true);
  const std::uint64_t size = face_recognizer_array::recognizerArraySize(settings);
  helper.updatePackageHandlers(settings);
  GenericHandlersArrayConstructor::setArraySize(helper, size);
  // Every member gets the settings; the first one speaks for the array.
  if (GenericHandlersArrayConstructor::getCurrentHandlerIndex(helper) == 0) {
    helper.log("recognizer array of " + std::to_string(size) + " members for " +
                   std::to_string(settings.get_as<std::uint64_t>("ref_count", 0)) + " cameras",
               boost::log::trivial::info);
  }
  helper.getProcessingBlock().reset();
  helper.getNodeContext()[kEnableKey] = enable;
  checkRecognizerFile(settings, helper);

  Context blockSettings;
  blockSettings["recognizer_override_parameters"] =
      memberOrEmpty(settings, "recognizer_override_parameters");
  blockSettings["VUD_method_version"] = memberOrEmpty(settings, "VUD_method_version");
  // Bounded wait; without a service the member keeps no block and drops
  // requests until the next settings fetch.
  blockSettings["facerec_service"] = ruzode_service::request(queue);
  makeBlock(blockSettings);
}

void onRequest(Queue::Task& request, AccessHelper& helper, const cash::UnwrapSettings& unwrap) {
  const Context* enabled = helper.getNodeContext().findMember(kEnableKey);
  const std::shared_ptr<vud::modules::ProcessingBlock> block = helper.getProcessingBlock();
  if (!block || enabled == nullptr || !enabled->get<bool>()) return;
  cash::unwrapPromisesAndProcess(request, block.get(), unwrap);
  helper.callOutputFunctor(kOutputLink, request);
}

}  // namespace

GenericHandlersArrayConstructor getFaceRecognizersArray() {
  namespace types = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor description =
      GenericHandlerConstructor::make<RuzodeRecognitionProcessingBlock>("", {}, {}, true);
  const cash::UnwrapSettings unwrap{
      "face_template_paths",
      vud::data::ContextPath() / vud::data::ContextPath::__PreviousTag()};
  description.addSettingsFetchHandler(onSettings)
      .addInputHandler(
          kRequestLink, types::FACE_TRACKING_WITH_FUTURES,
          [unwrap](Queue::Task& request, AccessHelper& helper) {
            onRequest(request, helper, unwrap);
          },
          {})
      .addOutputHandler(
          kOutputLink, types::FACE_TRACKING_WITH_TEMPLATES,
          [](Context& request, AccessHelper&) { return Queue::Task(std::move(request)); }, false)
      .addTaskPackageHandler(
          kRequestLink,
          std::make_shared<SeriesOfPackageHandlers_ITPH>(
              std::vector<std::shared_ptr<InternalTaskPackageHandler>>{
                  std::make_shared<SingleDispatchUnwrapper_ITPH>(),
                  std::make_shared<TaskBufferUpdater_ITPH>(
                      kDefaultQueueSize, InternalTaskPackageHandler::KeyFunction(),
                      "single_recognizer_queue_size")}));
  return GenericHandlersArrayConstructor(std::move(description));
}
