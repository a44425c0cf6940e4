// ObjectsProcessHandler: the pipeline node that keeps one object record per
// track of one object class (whatever class the detector reports: cars,
// bags, bodies) seen by one camera stream, and publishes what becomes of
// them.
//
// Input gates: "objects_tracking" (TRACKING), the objects of a frame;
// "objects_lost" (LOST), the tracks that ended. Output gates, as the human
// handler's: "process_update" (PROCESS) after every task: {"processes":
// [every live record in ascending track order], "stream_uuid"} (no
// "triggered_by"); "process_lost" (PROCESS) per ended record:
// {"processes": [it], "stream_uuid"}; "event_post" (EVENT) per region or
// line event: {"event": the record leaf, "stream_uuid"}. Nothing is
// published while the node has no stream (settings "stream_uuid", else the
// first tracking or lost task that carries one).
//
//   {"id": "objects", "internal_name": "ObjectsProcessHandler",
//    "class_name": "body", "anonymous_mode": true,
//    "extra_verbose_processes_output": false,
//    "numeric_ids_allowed_in_processes": false,
//    "events": {"enable_original_frame": true,
//        "region_events": {"roi_crossing": {"confident_in_timeout": 1000}}},
//    "gates": [{"internal_link": "objects_tracking", "id": "objects.in", "kind": "in"},
//              {"internal_link": "objects_lost", "id": "objects.lost_in", "kind": "in"},
//              {"internal_link": "process_update", "id": "objects.update", "kind": "out"},
//              {"internal_link": "process_lost", "id": "objects.lost", "kind": "out"},
//              {"internal_link": "event_post", "id": "objects.events", "kind": "out"}]}
//
// A node follows nothing until its settings name a class. A settings change
// the node takes ends every record (each reported lost, without region
// events) and starts a new process counter; a document that cannot be read
// is refused whole and changes nothing. A track lives until a lost task
// names it: there is no time-out.
//
// Created by the node spawner through the module registry and owned by the
// queue. Everything but pushTask and getFilterResult runs on the worker
// thread; the outputs share the records, which readers lock.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instances_logger.h"
#include "pipeline/functors_linkage_handler.h"
#include "pipeline/hand_written_handler_loop.h"
#include "pipeline/node_settings_slicer.h"
#include "processes/contextualize_settings.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

namespace vud::data::events {
class BaseEvent;
}  // namespace vud::data::events

namespace vud::data::processes {
class ObjectProcess;
class ProcessBase;
}  // namespace vud::data::processes

class ObjectsProcessHandlerImpl;

class ObjectsProcessHandler : public HandWrittenHandlerFront<ObjectsProcessHandlerImpl> {
 public:
  ObjectsProcessHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                        std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

namespace process_handlers {

// The settings document of an object process handler node, read whole
// before any of it is applied. Every key but "class_name" is optional and
// keeps the handler's value when absent; "class_name" is "" when absent.
// Under a present "events", "region_events"/"roi_crossing" is required.
struct ObjectHandlerSettings {
  std::optional<std::string> streamUuid;
  std::string className;
  std::optional<bool> anonymousMode;
  std::optional<bool> extraVerbose;
  std::optional<bool> numericIds;
  std::optional<bool> originalFrame;
  std::optional<uint64_t> roiConfidentInTimeout;
};

// Throws std::runtime_error naming the key ("unreadable setting
// 'events/region_events': ...") for a required key that is missing or a
// value of the wrong type.
ObjectHandlerSettings readObjectHandlerSettings(const vud::data::context::v2::Context& settings);

}  // namespace process_handlers

class ObjectsProcessHandlerImpl : public HandWrittenHandlerCore {
 public:
  using ProcessPointer = std::shared_ptr<vud::data::processes::ProcessBase>;
  using EventPointer = std::shared_ptr<vud::data::events::BaseEvent>;

  // The largest track identifier; an object carrying it is no track.
  static constexpr int64_t kNoTrack = INT64_MAX;

  ObjectsProcessHandlerImpl(std::shared_ptr<Logger> logger,
                            std::shared_ptr<ConfigurationPath> configurationPath,
                            std::weak_ptr<Queue> queue, const std::string& nodeName,
                            const Context& defaults);
  // Ends and reports every record while the queue still exists.
  ~ObjectsProcessHandlerImpl() override;

  // --- Settings ---------------------------------------------------------------
  void handleSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Verbose for this task: its "is_benchmark_frame" (the current value when
  // absent), or extra verbose.
  void updateContextualisationFlags(const Context& task);

  // --- Input gates --------------------------------------------------------------
  void handleObjectsTracking(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleObjectsLost(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // --- Outputs (silent while `streamUuid` is empty) ------------------------
  void sendActiveProcesses(std::shared_ptr<Queue>& queue);
  // The pointer is taken only when the task is sent.
  void sendLostProcesses(std::shared_ptr<Queue>& queue, ProcessPointer&& process);
  void sendEvent(std::shared_ptr<Queue>& queue, EventPointer&& event);

  // --- Frame --------------------------------------------------------------------
  // After every dispatched task: the process update, then the drop check.
  void afterTask(std::shared_ptr<Queue>& queue);
  // Ends every record in track order, reports each lost (no region events)
  // and empties the table.
  void __forceFinaliseProcesses(std::shared_ptr<Queue>& queue);
  // The region events now due for `process`.
  std::vector<EventPointer> inferRegionEvents(const ProcessPointer& process, Context& task,
                                              uint64_t timestamp);

  // The handler's state; the worker thread alone touches it.
  std::string streamUuid;
  std::string nodeName;
  const std::shared_ptr<vud::data::events::details::UniversalContextualizeSettings>
      contextualizeSettings;
  // Replaced at every settings change the node takes: the records made
  // before count as no longer valid.
  std::shared_ptr<unsigned int> processCounter;
  std::string className;
  // Ordered: the process update lists the records in track order.
  std::map<int64_t, std::shared_ptr<vud::data::processes::ObjectProcess>> objectProcesses;
  uint64_t roiConfidentInTimeout = 0;

 private:
  // The verbose switch, and the task's stream while the node has none.
  void enterGate(const Context& task);
  // Publishes the events due for `process` (whose lock the caller holds).
  void raiseRegionEvents(std::shared_ptr<Queue>& queue, const ProcessPointer& process,
                         Context& task, uint64_t timestamp, int64_t track);
};
