#include "handlers/objects_process_handler.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "handlers/region_events.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/events.h"
#include "processes/tracked_processes.h"

namespace objects_process_handler {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "ObjectsProcessHandler";
const char* const kTrackingGate = "objects_tracking";
const char* const kLostGate = "objects_lost";

const StaticGateMetaRegistry<ObjectsProcessHandler>& kDeclaredGates =
    StaticGateMetaRegistry<ObjectsProcessHandler>::get()
        .registerGate(kTrackingGate, "input", content::TRACKING)
        .registerGate(kLostGate, "input", content::LOST)
        .registerGate("event_post", "output", content::EVENT)
        .registerGate("process_update", "output", content::PROCESS)
        .registerGate("process_lost", "output", content::PROCESS);

void publish(FunctorsLinkageHandler& linkage, const char* gate, Queue::Task&& task,
             std::shared_ptr<Queue>& queue) {
  StaticGateMetaRegistry<ObjectsProcessHandler>::get().callGate(&linkage, gate, "output",
                                                                std::move(task), queue);
}

}  // namespace objects_process_handler

namespace processes = vud::data::processes;

// --- Settings document -------------------------------------------------------------------

namespace objects_process_handler {

using Context = vud::data::context::v2::Context;

// Runs `read`, turning its failure into one that names the key.
template <typename Read>
auto readKey(const std::string& key, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw std::runtime_error("unreadable setting '" + key + "': " + e.what());
  }
}

std::optional<bool> flag(const Context& parent, const std::string& key, const std::string& path) {
  const Context* value = parent.findMember(key);
  if (value == nullptr) return std::nullopt;
  return readKey(path, [&] { return value->get_as<bool>(); });
}

process_handlers::ObjectHandlerSettings readSettings(const Context& settings) {
  process_handlers::ObjectHandlerSettings read;
  if (const Context* stream = settings.findMember("stream_uuid")) {
    read.streamUuid = readKey("stream_uuid", [&] { return stream->get<std::string>(); });
  }
  if (const Context* name = settings.findMember("class_name")) {
    read.className = readKey("class_name", [&] { return name->get<std::string>(); });
  }
  read.anonymousMode = flag(settings, "anonymous_mode", "anonymous_mode");
  read.extraVerbose =
      flag(settings, "extra_verbose_processes_output", "extra_verbose_processes_output");
  read.numericIds =
      flag(settings, "numeric_ids_allowed_in_processes", "numeric_ids_allowed_in_processes");
  if (const Context* events = settings.findMember("events")) {
    read.originalFrame = flag(*events, "enable_original_frame", "events/enable_original_frame");
    const Context& regionEvents = readKey(
        "events/region_events", [&]() -> const Context& { return events->at("region_events"); });
    const Context& roiCrossing =
        readKey("events/region_events/roi_crossing",
                [&]() -> const Context& { return regionEvents.at("roi_crossing"); });
    if (const Context* timeout = roiCrossing.findMember("confident_in_timeout")) {
      read.roiConfidentInTimeout = readKey("events/region_events/roi_crossing/confident_in_timeout",
                                           [&] { return timeout->get_as<uint64_t>(); });
    }
  }
  return read;
}

}  // namespace objects_process_handler

namespace process_handlers {

ObjectHandlerSettings readObjectHandlerSettings(const vud::data::context::v2::Context& settings) {
  return objects_process_handler::readSettings(settings);
}

}  // namespace process_handlers

// --- Front ----------------------------------------------------------------------------

ObjectsProcessHandler::ObjectsProcessHandler(std::weak_ptr<Queue> queue,
                                             std::shared_ptr<Logger>& logger,
                                             std::shared_ptr<ConfigurationPath>& paths,
                                             const std::string& name)
    : HandWrittenHandlerFront(queue, std::string(objects_process_handler::kKindName) + "@" + name,
                              objects_process_handler::kKindName, logger,
                              std::make_shared<ObjectsProcessHandlerImpl>(
                                  logger, paths, queue, name,
                                  ModuleRegistry::getInstance().getDefaultSettings(
                                      objects_process_handler::kKindName))) {
  loopOptions.order = HandWrittenLoopOptions::DispatchOrder::TaskTypesFirst;
  // The worker holds the implementation for as long as it runs.
  loopOptions.afterTask = [state = impl.get()](std::shared_ptr<Queue>& q, const Queue::Task&) {
    state->afterTask(q);
  };
}

// --- Implementation ---------------------------------------------------------------------

ObjectsProcessHandlerImpl::ObjectsProcessHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("ObjectsProcessHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName),
      contextualizeSettings(
          std::make_shared<vud::data::events::details::UniversalContextualizeSettings>()),
      processCounter(std::make_shared<unsigned int>(0)) {
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &ObjectsProcessHandlerImpl::handleSettingsFetchEvent}});
  bindInputGates<ObjectsProcessHandler>(
      this,
      {{objects_process_handler::kTrackingGate, &ObjectsProcessHandlerImpl::handleObjectsTracking},
       {objects_process_handler::kLostGate, &ObjectsProcessHandlerImpl::handleObjectsLost}});
  trackGates(std::string(objects_process_handler::kKindName) + "@" + nodeName,
             {objects_process_handler::kTrackingGate, objects_process_handler::kLostGate});
}

ObjectsProcessHandlerImpl::~ObjectsProcessHandlerImpl() {
  log("~ObjectsProcessHandlerImpl begin", boost::log::trivial::trace);
  if (std::shared_ptr<Queue> live = queue.lock()) {
    try {
      __forceFinaliseProcesses(live);
      dropRequested.store(true);
    } catch (const std::exception& e) {
      // Nothing may leave a destructor; the records are gone with the node.
      log(std::string("final report failed: ") + e.what(), boost::log::trivial::error);
    }
  }
  log("~ObjectsProcessHandlerImpl end", boost::log::trivial::trace);
}

// --- Settings ---------------------------------------------------------------------------

void ObjectsProcessHandlerImpl::handleSettingsFetchEvent(std::shared_ptr<Queue>& q,
                                                         Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  if (result.skip) return;
  if (result.missing) {
    processCounter = std::make_shared<unsigned int>(0);
    __forceFinaliseProcesses(q);
    dropRequested.store(true);
    return;
  }

  // Read whole before anything changes: a document that cannot be read
  // leaves the records, the counter and every switch as they were.
  const process_handlers::ObjectHandlerSettings read =
      process_handlers::readObjectHandlerSettings(result.slicedSettings);

  processCounter = std::make_shared<unsigned int>(0);
  __forceFinaliseProcesses(q);

  if (read.streamUuid) streamUuid = *read.streamUuid;
  className = read.className;
  auto& switches = *contextualizeSettings;
  if (read.anonymousMode) switches.anonymous_mode.store(*read.anonymousMode);
  if (read.extraVerbose) switches.extra_verbose_processes_output.store(*read.extraVerbose);
  if (read.numericIds) switches.numeric_ids_allowed_in_processes.store(*read.numericIds);
  if (read.originalFrame) switches.enable_original_frame.store(*read.originalFrame);
  if (read.roiConfidentInTimeout) roiConfidentInTimeout = *read.roiConfidentInTimeout;
  log("following class '" + className + "'" +
          (streamUuid.empty() ? std::string() : " of stream '" + streamUuid + "'"),
      boost::log::trivial::debug);
}

void ObjectsProcessHandlerImpl::updateContextualisationFlags(const Context& task) {
  auto& switches = *contextualizeSettings;
  const bool benchmark = task.get_as<bool>("is_benchmark_frame", switches.verbose_frame.load());
  switches.verbose_frame.store(benchmark || switches.extra_verbose_processes_output.load());
}

// --- Input gates ------------------------------------------------------------------------

void ObjectsProcessHandlerImpl::enterGate(const Context& task) {
  updateContextualisationFlags(task);
}

void ObjectsProcessHandlerImpl::handleObjectsTracking(Queue::Task& task,
                                                      std::shared_ptr<Queue>& q) {
  auto running = makeGateRunningMarker(objects_process_handler::kTrackingGate);
  enterGate(task);
  const Context& objects = task.at("objects");
  const uint64_t timestamp = task.at("timestamp_millisec").get<uint64_t>();
  const std::string& stream = task.at("stream_uuid").get<std::string>();
  if (streamUuid.empty()) streamUuid = stream;

  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& object = objects[static_cast<long>(i)];
    // An unnamed class follows nothing, not even objects without a class.
    if (object.at("class").get<std::string>() != className || className.empty()) continue;
    const int64_t track = object.at("id").get_as<int64_t>();
    if (track == kNoTrack) continue;

    processes::DataAdapter adapter;
    adapter.objectIndex = static_cast<int64_t>(i);
    std::shared_ptr<processes::ObjectProcess>& entry = objectProcesses[track];
    // One hold of the record's lock for the whole update with its region
    // events: a reader sees the record before this object or after it.
    std::unique_lock<std::recursive_mutex> lock;
    if (entry) {
      lock = entry->getLocker();
      entry->update(task, adapter);
    } else {
      // Not locked: no other thread knows it yet.
      auto made = std::make_shared<processes::ObjectProcess>(
          processCounter, timestamp, stream, task.at("stream_name").get<std::string>(), className);
      made->numericalId = track;
      made->contextualizeSettings = contextualizeSettings;
      try {
        made->update(task, adapter);
      } catch (...) {
        objectProcesses.erase(track);
        throw;
      }
      entry = made;
      lock = entry->getLocker();
      log("track " + std::to_string(track) + " (" + className + "): object process " +
              made->process_uuid + " started",
          boost::log::trivial::debug);
    }
    const ProcessPointer process = entry;
    raiseRegionEvents(q, process, task, timestamp, track);
  }
}

void ObjectsProcessHandlerImpl::handleObjectsLost(Queue::Task& task, std::shared_ptr<Queue>& q) {
  auto running = makeGateRunningMarker(objects_process_handler::kLostGate);
  enterGate(task);
  const Context& objects = task.at("objects");
  const uint64_t timestamp = task.at("timestamp_millisec").get<uint64_t>();
  const std::string& stream = task.at("stream_uuid").get<std::string>();
  if (streamUuid.empty()) streamUuid = stream;

  for (const Context& object : objects) {
    if (object.at("class").get<std::string>() != className || className.empty()) continue;
    const int64_t track = object.at("id").get_as<int64_t>();
    if (track == kNoTrack) continue;
    const auto found = objectProcesses.find(track);
    if (found == objectProcesses.end()) continue;
    const ProcessPointer process = found->second;
    objectProcesses.erase(found);

    auto lock = process->getLocker();
    process->tryFinalize(Context());
    raiseRegionEvents(q, process, task, timestamp, track);
    log("track " + std::to_string(track) + " (" + className + "): object process " +
            process->process_uuid + " lost",
        boost::log::trivial::debug);
    sendLostProcesses(q, ProcessPointer(process));
  }
}

void ObjectsProcessHandlerImpl::raiseRegionEvents(std::shared_ptr<Queue>& q,
                                                  const ProcessPointer& process, Context& task,
                                                  uint64_t timestamp, int64_t track) {
  for (EventPointer& event : inferRegionEvents(process, task, timestamp)) {
    // Events are few (one per stay and crossing), so each gets its line.
    const auto* trigger = dynamic_cast<const vud::data::events::TriggerSourceBase*>(event.get());
    log("track " + std::to_string(track) + ": '" + event->type + "' event at '" +
            (trigger ? trigger->triggerSource.get<std::string>("id", "") : std::string()) + "'",
        boost::log::trivial::debug);
    sendEvent(q, std::move(event));
  }
}

// --- Outputs ----------------------------------------------------------------------------

void ObjectsProcessHandlerImpl::sendActiveProcesses(std::shared_ptr<Queue>& q) {
  if (streamUuid.empty()) return;
  Context list({});
  list.reserve(objectProcesses.size());
  for (const auto& entry : objectProcesses) list.push_back(ProcessPointer(entry.second));
  Queue::Task task;
  task["processes"] = std::move(list);
  task["stream_uuid"] = streamUuid;
  objects_process_handler::publish(linkage, "process_update", std::move(task), q);
}

void ObjectsProcessHandlerImpl::sendLostProcesses(std::shared_ptr<Queue>& q,
                                                  ProcessPointer&& process) {
  if (streamUuid.empty()) return;
  Context list;
  list.push_back(std::move(process));
  Queue::Task task;
  task["processes"] = std::move(list);
  task["stream_uuid"] = streamUuid;
  objects_process_handler::publish(linkage, "process_lost", std::move(task), q);
}

void ObjectsProcessHandlerImpl::sendEvent(std::shared_ptr<Queue>& q, EventPointer&& event) {
  if (streamUuid.empty()) return;
  Queue::Task task;
  task["event"] = std::move(event);
  task["stream_uuid"] = streamUuid;
  objects_process_handler::publish(linkage, "event_post", std::move(task), q);
}

// --- Frame ------------------------------------------------------------------------------

void ObjectsProcessHandlerImpl::afterTask(std::shared_ptr<Queue>& q) {
  sendActiveProcesses(q);
  // The frame signs the node off right after this.
  if (dropRequested.load() && objectProcesses.empty()) {
    log("checkForShutdown signWorkerForDrop", boost::log::trivial::trace);
  }
}

void ObjectsProcessHandlerImpl::__forceFinaliseProcesses(std::shared_ptr<Queue>& q) {
  for (const auto& entry : objectProcesses) {
    const std::shared_ptr<processes::ObjectProcess>& process = entry.second;
    auto lock = process->getLocker();
    process->tryFinalize(Context());
    sendLostProcesses(q, ProcessPointer(process));
  }
  objectProcesses.clear();
}

std::vector<ObjectsProcessHandlerImpl::EventPointer> ObjectsProcessHandlerImpl::inferRegionEvents(
    const ProcessPointer& process, Context& task, uint64_t timestamp) {
  process_handlers::RegionEventOwner owner;
  owner.confidentInTimeout = roiConfidentInTimeout;
  owner.streamUuid = streamUuid;
  return process_handlers::inferRegionEvents(process, owner, task, timestamp);
}
