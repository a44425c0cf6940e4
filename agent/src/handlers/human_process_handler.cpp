#include "handlers/human_process_handler.h"

#include <exception>
#include <utility>

#include "handlers/human_handler_settings.h"
#include "handlers/region_events.h"
#include "logger.h"
#include "on_shutdown_dump_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/activity_processes.h"
#include "processes/events.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "vud/data/json_serializer.h"

namespace human_process_handler {

namespace logging = boost::log::trivial;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "HumanProcessHandler";

const StaticGateMetaRegistry<HumanProcessHandler>& kDeclaredGates =
    StaticGateMetaRegistry<HumanProcessHandler>::get()
        .registerGate("body_tracking", "input", content::TRACKING)
        .registerGate("body_lost", "input", content::LOST)
        .registerGate("event_post", "output", content::EVENT)
        .registerGate("process_update", "output", content::PROCESS)
        .registerGate("process_lost", "output", content::PROCESS)
        .registerGate("har_processes", "input", content::HAR_PROCESSES)
        .registerGate("face_tracking", "input",
                      content::TRACKING_ENRICHED | content::TRACKING | content::FACE_ATTENTION)
        .registerGate("face_lost", "input",
                      content::LOST_ENRICHED | content::LOST | content::FACE_ATTENTION)
        .registerGate("non_match_in", "input", content::NON_MATCH_ENRICHED | content::FRAME)
        .registerGate("match_in", "input", content::MATCH_ENRICHED | content::FRAME)
        .registerGate("template_in", "input", content::TEMPLATE_ENRICHED | content::FRAME);

void publish(FunctorsLinkageHandler& linkage, const char* gate, Queue::Task&& task,
             std::shared_ptr<Queue>& queue) {
  StaticGateMetaRegistry<HumanProcessHandler>::get().callGate(&linkage, gate, "output",
                                                              std::move(task), queue);
}

}  // namespace human_process_handler

namespace processes = vud::data::processes;
using human_process_handler::kKindName;

// --- Front ----------------------------------------------------------------------------

HumanProcessHandler::HumanProcessHandler(std::weak_ptr<Queue> queue,
                                         std::shared_ptr<Logger>& logger,
                                         std::shared_ptr<ConfigurationPath>& paths,
                                         const std::string& name)
    : HandWrittenHandlerFront(queue, std::string(kKindName) + "@" + name, kKindName, logger,
                              std::make_shared<HumanProcessHandlerImpl>(
                                  logger, paths, queue, name,
                                  ModuleRegistry::getInstance().getDefaultSettings(kKindName))) {
  loopOptions.order = HandWrittenLoopOptions::DispatchOrder::TaskTypesFirst;
  // The worker holds the implementation for as long as it runs.
  loopOptions.afterTask = [state = impl.get()](std::shared_ptr<Queue>& q, const Queue::Task& task) {
    state->afterTask(q, task);
  };
}

// --- Implementation ---------------------------------------------------------------------

const std::vector<std::string>& HumanProcessHandlerImpl::inputGates() {
  static const std::vector<std::string> gates = {"body_tracking", "body_lost",  "har_processes",
                                                 "face_tracking", "face_lost",  "match_in",
                                                 "non_match_in",  "template_in"};
  return gates;
}

HumanProcessHandlerImpl::HumanProcessHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("HumanProcessHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_SEND_EVENT,
                              QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_CHANGE_EVENT,
                              QueueBaseTypes::SystemTypes::EXTERNAL_PROCESS_RESET_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName),
      contextualizeSettings(
          std::make_shared<vud::data::events::details::UniversalContextualizeSettings>()),
      processCounter(std::make_shared<unsigned int>(0)) {
  namespace types = QueueBaseTypes::SystemTypes;
  handleTasks(
      this, {{types::SETTINGS_FETCH_EVENT, &HumanProcessHandlerImpl::handleSettingsFetchEvent},
             {types::EXTERNAL_PROCESS_SEND_EVENT, &HumanProcessHandlerImpl::handleExternalProcess},
             {types::EXTERNAL_PROCESS_CHANGE_EVENT, &HumanProcessHandlerImpl::handleExternalChange},
             {types::EXTERNAL_PROCESS_RESET_EVENT, &HumanProcessHandlerImpl::handleExternalReset}});
  // Every node of every stream hears these: each takes its own stream's.
  for (const std::string& type : {types::EXTERNAL_PROCESS_SEND_EVENT,
                                  types::EXTERNAL_PROCESS_CHANGE_EVENT,
                                  types::EXTERNAL_PROCESS_RESET_EVENT}) {
    inbox.addTaskFilter(type,
                        [this](const Queue::Task& task) { return takesExternalReport(task); });
  }

  bindInputGates<HumanProcessHandler>(
      this, {{"body_tracking", &HumanProcessHandlerImpl::handleBodyTracking},
             {"body_lost", &HumanProcessHandlerImpl::handleBodyLost},
             {"har_processes", &HumanProcessHandlerImpl::handleActionRecognitionEvent},
             {"face_tracking", &HumanProcessHandlerImpl::handleFaceTracking},
             {"face_lost", &HumanProcessHandlerImpl::handleFaceLost},
             {"match_in", &HumanProcessHandlerImpl::handleMatchData},
             {"non_match_in", &HumanProcessHandlerImpl::handleNonMatchData},
             {"template_in", &HumanProcessHandlerImpl::handleTemplateCreated}});
  trackGates(std::string(kKindName) + "@" + nodeName, inputGates());
}

HumanProcessHandlerImpl::~HumanProcessHandlerImpl() {
  std::shared_ptr<Queue> live = queue.lock();
  if (!live) return;
  try {
    __forceFinaliseHumanProcesses(live);
    dropRequested.store(true);
    checkTotalProcessesCount();
  } catch (const std::exception& e) {
    // Nothing may leave a destructor; the persons are gone with the node.
    log(std::string("final report failed: ") + e.what(), boost::log::trivial::error);
  }
}

// --- Settings ---------------------------------------------------------------------------

void HumanProcessHandlerImpl::handleSettingsFetchEvent(std::shared_ptr<Queue>& q,
                                                       Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  if (result.skip) return;
  if (result.missing) {
    processCounter = std::make_shared<unsigned int>(0);
    __forceFinaliseHumanProcesses(q);
    dropRequested.store(true);
    return;
  }

  // Read whole before anything changes: a document that cannot be read
  // leaves the persons, the counter and every switch as they were.
  const process_handlers::HumanHandlerSettings read =
      process_handlers::readHumanHandlerSettings(result.slicedSettings);

  processCounter = std::make_shared<unsigned int>(0);
  __forceFinaliseHumanProcesses(q);

  if (read.streamUuid) setStream(*read.streamUuid);
  auto& switches = *contextualizeSettings;
  if (read.sendTemplates) switches.send_templates.store(*read.sendTemplates);
  if (read.anonymousMode) switches.anonymous_mode.store(*read.anonymousMode);
  if (read.extraVerbose) switches.extra_verbose_processes_output.store(*read.extraVerbose);
  if (read.numericIds) switches.numeric_ids_allowed_in_processes.store(*read.numericIds);
  if (read.hideControl) {
    hideControlEnabled = read.hideControl->enabled;
    hideControlCheckGroups = read.hideControl->checkGroups;
    hideControlProfileGroups = read.hideControl->profileGroups;
    hideControlRegionIds = read.hideControl->regionIds;
  }
  if (read.originalFrame) switches.enable_original_frame.store(*read.originalFrame);
  if (read.roiConfidentInTimeout) roiConfidentInTimeout = *read.roiConfidentInTimeout;
  for (const auto& [action, timeout] : read.harConfidentTimeouts) {
    harConfidentTimeouts[action] = timeout;
  }
}

void HumanProcessHandlerImpl::updateContextualisationFlags(const Context& task) {
  auto& switches = *contextualizeSettings;
  const bool benchmark = task.get_as<bool>("is_benchmark_frame", switches.verbose_frame.load());
  switches.verbose_frame.store(benchmark || switches.extra_verbose_processes_output.load());
}

// --- Input gates ------------------------------------------------------------------------

void HumanProcessHandlerImpl::enterGate(const Context& task, bool flags, bool adoptsStream) {
  if (flags) updateContextualisationFlags(task);
  if (adoptsStream && streamUuid.empty()) {
    if (const Context* stream = task.findMember("stream_uuid")) {
      setStream(stream->get<std::string>());
    }
  }
}

// Each gate counts as running while its functor runs. The body, skeleton
// and action gates are in human_body_tracks.cpp, the face gates in
// human_face_tracks.cpp and human_face_events.cpp, the external activities
// in human_external_processes.cpp.

// --- Outputs ----------------------------------------------------------------------------

void HumanProcessHandlerImpl::sendActiveProcesses(std::shared_ptr<Queue>& q,
                                                  const std::string& triggeredBy) {
  if (streamUuid.empty()) return;
  Context list;
  list.reserve(humanProcesses.size() + externalProcesses.size());
  for (const auto& entry : humanProcesses) list.push_back(ProcessPointer(entry.second));
  for (const auto& entry : externalProcesses) list.push_back(ProcessPointer(entry.second));
  Queue::Task task;
  task["processes"] = std::move(list);
  task["triggered_by"] = triggeredBy;
  task["stream_uuid"] = streamUuid;
  human_process_handler::publish(linkage, "process_update", std::move(task), q);
}

void HumanProcessHandlerImpl::sendLostProcesses(std::shared_ptr<Queue>& q,
                                                ProcessPointer&& process) {
  if (streamUuid.empty()) return;
  Context list;
  list.push_back(std::move(process));
  Queue::Task task;
  task["processes"] = std::move(list);
  task["stream_uuid"] = streamUuid;
  human_process_handler::publish(linkage, "process_lost", std::move(task), q);
}

void HumanProcessHandlerImpl::sendEvent(std::shared_ptr<Queue>& q, EventPointer&& event) {
  if (streamUuid.empty()) return;
  Queue::Task task;
  task["event"] = std::move(event);
  task["stream_uuid"] = streamUuid;
  human_process_handler::publish(linkage, "event_post", std::move(task), q);
}

// --- Frame ------------------------------------------------------------------------------

void HumanProcessHandlerImpl::afterTask(std::shared_ptr<Queue>& q, const Queue::Task& task) {
  sendActiveProcesses(q, task.type);
  checkTotalProcessesCount();
  // The frame signs the node off right after this.
  if (dropRequested.load()) {
    log("checkTotalProcessesCount signWorkerForDrop", boost::log::trivial::trace);
  }
}

void HumanProcessHandlerImpl::checkTotalProcessesCount() {
  const bool dropping = dropRequested.load();
  const auto pending = [dropping](std::size_t count) {
    return dropping ? static_cast<std::int32_t>(count) : 0;
  };
  const auto coordinator = OnShutdownDumpHandler::instance();
  coordinator->setCount(OnShutdownDumpHandler::Face, pending(faceProcesses.size()), streamUuid);
  coordinator->setCount(OnShutdownDumpHandler::Body, pending(bodyProcesses.size()), streamUuid);
}

void HumanProcessHandlerImpl::__forceFinaliseHumanProcesses(std::shared_ptr<Queue>& q) {
  for (const auto& entry : humanProcesses) {
    const std::shared_ptr<processes::HumanProcess>& person = entry.second;
    auto lock = person->getLocker();
    if (!person->faces.empty() && person->faces.back()) person->faces.back()->finalized = true;
    if (!person->bodies.empty() && person->bodies.back()) person->bodies.back()->finalized = true;
    person->tryFinalize(Context());
    sendLostProcesses(q, ProcessPointer(person));
  }
  humanProcesses.clear();
  faceProcesses.clear();
  bodyProcesses.clear();
}

std::vector<HumanProcessHandlerImpl::EventPointer> HumanProcessHandlerImpl::inferRegionEvents(
    const ProcessPointer& process, const std::shared_ptr<processes::HumanProcess>& person,
    Context& task, uint64_t timestamp) {
  process_handlers::RegionEventOwner owner;
  owner.confidentInTimeout = roiConfidentInTimeout;
  owner.streamUuid = streamUuid;
  owner.person = person;
  owner.hideControlRegionIds = &hideControlRegionIds;
  return process_handlers::inferRegionEvents(process, owner, task, timestamp);
}

std::string HumanProcessHandlerImpl::describeDoubleLoss(const std::string& kind,
                                                        const Context& task) {
  using vud::data::JSONSerializer;
  std::string message = "*HumanProcessHandlerImpl* Double" + kind + "lost detected\n";
  message += "Supplied data: " + JSONSerializer::serialize(task, -1, ' ', false) + "\n";
  message += "Current internal state: ";
  for (const auto& [uuid, person] : humanProcesses) {
    auto lock = person->getLocker();
    message += "UUID: " + uuid +
               "; data: " + JSONSerializer::serialize(person->contextualize(), -1, ' ', false) +
               "\n";
  }
  return message;
}

void HumanProcessHandlerImpl::doubleXLostDetected(const std::string& kind, const Context& task) {
  if (logger) logger->log(describeDoubleLoss(kind, task), boost::log::trivial::trace);
}
