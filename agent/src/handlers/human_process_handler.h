// HumanProcessHandler: the pipeline node that keeps one person record per
// person seen by one camera stream and publishes what becomes of them.
//
// Input gates (content types): "body_tracking" (TRACKING), "body_lost"
// (LOST), "har_processes" (HAR_PROCESSES), "face_tracking"
// (TRACKING_ENRICHED | TRACKING | FACE_ATTENTION), "face_lost"
// (LOST_ENRICHED | LOST | FACE_ATTENTION), "match_in" (MATCH_ENRICHED |
// FRAME), "non_match_in" (NON_MATCH_ENRICHED | FRAME), "template_in"
// (TEMPLATE_ENRICHED | FRAME). Output gates: "process_update" (PROCESS)
// after every task: {"processes": [every person, then every external
// process, as shared record leaves], "triggered_by": the task's type,
// "stream_uuid"}; "process_lost" (PROCESS) per ended person:
// {"processes": [it], "stream_uuid"}; "event_post" (EVENT) per event:
// {"event": the record leaf, "stream_uuid"}. Nothing is published while the
// node has no stream (settings "stream_uuid", else the first tracking or
// lost task that carries one).
//
//   {"id": "human", "internal_name": "HumanProcessHandler",
//    "stream_uuid": "cam1", "anonymous_mode": true,
//    "events": {"region_events": {"roi_crossing": {"confident_in_timeout": 1000}}},
//    "gates": [{"internal_link": "body_tracking", "id": "human.bodies", "kind": "in"},
//              {"internal_link": "process_update", "id": "human.update", "kind": "out"}]}
//
// Faces: each face track becomes a face record under a person (the person
// whose live body box it overlaps most, else a new one); a match or
// non-match raises one identification or non-identification event per
// person, with the engine's cut of the face; a person's end raises the face
// hide control event when "face_events"/"face_hide_control" asks for it.
// An object may carry "this_face_process_promise"
// (processes::FaceProcessPromise), which gets the object's face record at
// each of its updates and at its loss.
//
// Bodies: each body track becomes a body record under a person (the person
// whose live face box it covers most, when that person has no live body,
// else a new one); objects with "type" are skeletons of the body of their
// "id". Actions ("har_processes": {"har_data": {"processes": [...]}}) become
// action records of their body and raise one "har" event once they lasted
// "events"/"har_events"/<action>/"confident_timeout".
//
// External activities: reports (EXTERNAL_PROCESS_SEND_EVENT) and the local
// API's begins, ends (EXTERNAL_PROCESS_CHANGE_EVENT) and resets
// (EXTERNAL_PROCESS_RESET_EVENT) are taken only when their "stream_uuid" is
// the node's stream; the open activities are listed in every update. Those
// that come before the node knows its stream are kept (the newest 64) and
// taken, in order, once it knows it.
//
// The settings keys are those of human_handler_settings.h. A settings
// change the node takes ends every person (each reported lost) and starts
// a new process counter; a document that cannot be read changes nothing.
//
// Created by the node spawner through the module registry and owned by the
// queue. Everything but pushTask and getFilterResult runs on the worker
// thread; the outputs share the records, which readers lock.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
class BodyProcess;
class DataAdapter;
class ExternalProcess;
class FaceProcess;
class HumanProcess;
class ProcessBase;
class __ActionRecognitionProcess;
}  // namespace vud::data::processes

class HumanProcessHandlerImpl;

class HumanProcessHandler : public HandWrittenHandlerFront<HumanProcessHandlerImpl> {
 public:
  HumanProcessHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                      std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

class HumanProcessHandlerImpl : public HandWrittenHandlerCore {
 public:
  using ProcessPointer = std::shared_ptr<vud::data::processes::ProcessBase>;
  using EventPointer = std::shared_ptr<vud::data::events::BaseEvent>;

  // The input gates, in the order their functors are bound.
  static const std::vector<std::string>& inputGates();

  HumanProcessHandlerImpl(std::shared_ptr<Logger> logger,
                          std::shared_ptr<ConfigurationPath> configurationPath,
                          std::weak_ptr<Queue> queue, const std::string& nodeName,
                          const Context& defaults);
  // Ends and reports every person while the queue still exists.
  ~HumanProcessHandlerImpl() override;

  // --- Settings ---------------------------------------------------------------
  void handleSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Verbose for this task: its "is_benchmark_frame" (the current value when
  // absent), or extra verbose.
  void updateContextualisationFlags(const Context& task);

  // --- Input gates --------------------------------------------------------------
  void handleBodyTracking(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleBodyLost(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleActionRecognitionEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleFaceTracking(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleFaceLost(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleMatchData(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleNonMatchData(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleTemplateCreated(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // --- Persons from bodies, skeletons and actions -----------------------------------
  // The person of a live face whose box the body's newest box covers most
  // (share of the face box); null when none is covered. Persons with a live
  // body, or without a live face, are passed over.
  std::shared_ptr<vud::data::processes::HumanProcess> findPersonForBody(
      const vud::data::processes::BodyProcess& body);
  // One skeleton object (with "type") into the skeleton record of its body;
  // `warned` (per task) keeps the warning for skeletons without a body to
  // one line.
  void processingJointsTrackingEvent(Queue::Task& task, std::shared_ptr<Queue>& queue,
                                     const Context& joint, uint64_t timestamp,
                                     const vud::data::processes::DataAdapter& adapter,
                                     bool& warned);
  // The action event, when the action lasted long enough and is not the
  // person's last reported one. The caller holds the person's lock.
  void trySendHAREvent(std::shared_ptr<Queue>& queue, Context& task, Context& record,
                       uint64_t time, const std::string& action,
                       const std::shared_ptr<vud::data::processes::HumanProcess>& person,
                       const std::shared_ptr<vud::data::processes::BodyProcess>& body,
                       const std::shared_ptr<vud::data::processes::__ActionRecognitionProcess>&
                           actionProcess);

  // --- External activities ------------------------------------------------------------
  // One report: the activity of its "process_uuid" made or updated, dropped
  // once finalized, and the stream's open count to the shutdown coordinator.
  void handleExternalProcess(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // A begin or an end from the local API, as reports.
  void handleExternalChange(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Ends every open activity, as reports.
  void handleExternalReset(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Whether an external report may be this node's: its "stream_uuid" is the
  // node's stream, or the node does not know its stream yet. Runs on
  // publishers' threads.
  bool takesExternalReport(const Queue::Task& task) const;
  // Keeps `task` for later while the node's stream is unknown.
  bool deferredUntilStreamKnown(const Queue::Task& task);
  // The worker's one way to change `streamUuid`, which the filters read;
  // the kept reports of the stream it learns are taken then.
  void setStream(const std::string& stream);

  // --- Persons from faces -----------------------------------------------------------
  // Settles the person's reported identifier from its live last body and
  // live last face: a candidate replaces it only with a strictly higher
  // level (a face counts one level above its own). The caller holds the
  // person's lock.
  void decideOnHumanID(vud::data::processes::HumanProcess& person);
  // The person of a live body whose box the face's newest box overlaps
  // most (share of the body box); null when none overlaps. Persons that
  // have a live face, or whose last body has ended, are passed over.
  std::shared_ptr<vud::data::processes::HumanProcess> findPersonForFace(
      const vud::data::processes::FaceProcess& face);
  // Hands `face` to the object's "this_face_process_promise" when it has
  // one; any other content there throws the Context type mismatch.
  static void checkAndSatisfyFaceProcessPromise(
      Context& object, const std::shared_ptr<vud::data::processes::FaceProcess>& face);

  // --- Face events (the caller holds the person's lock) ----------------------------
  void trySendIdentificationEvent(
      std::shared_ptr<Queue>& queue, Context& task,
      const std::shared_ptr<vud::data::processes::FaceProcess>& face,
      const std::shared_ptr<vud::data::processes::HumanProcess>& person);
  void trySendNonidentificationEvent(
      std::shared_ptr<Queue>& queue, Context& task,
      const std::shared_ptr<vud::data::processes::FaceProcess>& face,
      const std::shared_ptr<vud::data::processes::HumanProcess>& person);
  // At the end of a person: whether a person who entered a watched region
  // showed a usable face and belongs to a watched group. `lossTime` is not
  // read: the event is dated by the person's last region event.
  void trySendFaceHideControlEvent(
      std::shared_ptr<Queue>& queue, uint64_t lossTime,
      const std::shared_ptr<vud::data::processes::HumanProcess>& person);

  // --- Outputs (silent while `streamUuid` is empty) ------------------------
  void sendActiveProcesses(std::shared_ptr<Queue>& queue, const std::string& triggeredBy);
  // The pointer is taken only when the task is sent.
  void sendLostProcesses(std::shared_ptr<Queue>& queue, ProcessPointer&& process);
  void sendEvent(std::shared_ptr<Queue>& queue, EventPointer&& event);

  // --- Frame --------------------------------------------------------------------
  // After every dispatched task: the process update, then the counts.
  void afterTask(std::shared_ptr<Queue>& queue, const Queue::Task& task);
  // The pending face and body counts for the shutdown coordinator, under
  // `streamUuid`; 0 unless the node is being dropped.
  void checkTotalProcessesCount();
  // Ends every person, reports each lost and empties the tables (external
  // processes stay).
  void __forceFinaliseHumanProcesses(std::shared_ptr<Queue>& queue);
  // The region events now due for `process`, a part of `person`.
  std::vector<EventPointer> inferRegionEvents(
      const ProcessPointer& process,
      const std::shared_ptr<vud::data::processes::HumanProcess>& person, Context& task,
      uint64_t timestamp);
  // The TRACE report of a loss of a track whose record is already gone.
  void doubleXLostDetected(const std::string& kind, const Context& task);
  // The message doubleXLostDetected logs.
  std::string describeDoubleLoss(const std::string& kind, const Context& task);

  // The handler's state; the worker thread alone touches it, but for
  // `streamUuid`, which the inbox filters read under `streamMutex` (the
  // worker writes it only through setStream).
  std::string streamUuid;
  mutable std::mutex streamMutex;
  std::string nodeName;
  const std::shared_ptr<vud::data::events::details::UniversalContextualizeSettings>
      contextualizeSettings;
  // Replaced at every settings change the node takes: the records made
  // before count as no longer valid.
  std::shared_ptr<unsigned int> processCounter;
  // The track tables never own; the person table is the persons' one owner.
  std::unordered_map<int64_t, std::weak_ptr<vud::data::processes::FaceProcess>> faceProcesses;
  std::unordered_map<int64_t, std::weak_ptr<vud::data::processes::BodyProcess>> bodyProcesses;
  std::unordered_map<std::string, std::shared_ptr<vud::data::processes::HumanProcess>>
      humanProcesses;
  std::unordered_map<std::string, std::shared_ptr<vud::data::processes::ExternalProcess>>
      externalProcesses;
  // The local API's open activities by (name, class).
  struct OpenActivity {
    std::string uuid;
    uint64_t begin = 0;
    uint64_t internalBegin = 0;
    uint64_t duration = 0;
    bool repeats = false;
  };
  std::map<std::pair<std::string, std::string>, OpenActivity> openActivities;
  // External reports that came while `streamUuid` was empty, oldest first.
  std::deque<Queue::Task> deferredExternal;
  // The first object identifier seen on each body track, kept for the
  // handler's life.
  std::unordered_map<int64_t, std::string> bodyIdentities;
  std::map<std::string, uint64_t> harConfidentTimeouts;
  bool hideControlEnabled = false;
  bool hideControlCheckGroups = false;
  std::set<std::string> hideControlProfileGroups;
  std::set<std::string> hideControlRegionIds;
  uint64_t roiConfidentInTimeout = 0;

 private:
  // What every input gate does first: the verbose switch (where `flags`),
  // and the stream of a task that carries one while the node has none.
  void enterGate(const Context& task, bool flags, bool adoptsStream);
  // The match and non-match gates: everything but the event they raise.
  void handleFaceReport(Queue::Task& task, std::shared_ptr<Queue>& queue, bool match);
};
