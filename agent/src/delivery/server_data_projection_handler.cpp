/*
 * Turns the processes and events that reach a pipeline node into POST_BSON_EVENT tasks for the
 * platform. Updates feed `ongoing`, from which sendProcess builds a combined snapshot when a new
 * process appeared or an interval has passed. A lost process leaves `ongoing` and is posted on its
 * own through lostProcessChain, after which a snapshot may follow. Events skip both and are posted
 * one by one. The snapshot's timing rests on newProcess and lastPostTime, which the update and
 * lost paths share; new settings empty `ongoing` and replace the intervals.
 */
#include "delivery/server_data_projection_handler.h"

#include <cstdint>
#include <utility>

#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/events.h"
#include "processes/process_base.h"

namespace server_data_projection {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "ServerDataProjectionHandler";

// Where the node starts from: the first update finds every interval passed.
constexpr std::chrono::seconds kInitialPostAge{60};

// Least time between two global interruptions an overflowing inbox raises.
constexpr std::uint64_t kOverflowInterruptionHoldOffMs = 500;

// Registered during static initialisation through the reference. The same three names appear in
// inputGates and in the bindInputGates call, so a gate added or renamed here has to change there
// as well.
const StaticGateMetaRegistry<ServerDataProjectionHandler>& kDeclaredGates =
    StaticGateMetaRegistry<ServerDataProjectionHandler>::get()
        .registerGate("process_update", "input", content::PROCESS)
        .registerGate("process_lost", "input", content::PROCESS)
        .registerGate("event_post", "input", content::EVENT);

}  // namespace server_data_projection

using server_data_projection::kKindName;
namespace processes = vud::data::processes;
namespace logging = boost::log::trivial;

// --- Front ----------------------------------------------------------------------------

ServerDataProjectionHandler::ServerDataProjectionHandler(std::weak_ptr<Queue> queue,
                                                         std::shared_ptr<Logger>& logger,
                                                         std::shared_ptr<ConfigurationPath>& paths,
                                                         const std::string& name)
    : HandWrittenHandlerFront(queue, std::string(kKindName) + "@" + name, kKindName, logger,
                              std::make_shared<ServerDataProjectionHandlerImpl>(
                                  logger, paths, queue, name,
                                  ModuleRegistry::getInstance().getDefaultSettings(kKindName))) {}

// --- Implementation ---------------------------------------------------------------------

const std::vector<std::string>& ServerDataProjectionHandlerImpl::inputGates() {
  static const std::vector<std::string> gates = {"process_update", "process_lost", "event_post"};
  return gates;
}

ServerDataProjectionHandlerImpl::ServerDataProjectionHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("ServerDataProjectionHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      lastPostTime(Clock::now() - server_data_projection::kInitialPostAge),
      nodeName(nodeName) {
  // A node that falls behind asks the road to let go of its backlog; the
  // node itself never takes GLOBAL_INTERRUPTION_EVENT, which the handler
  // publishes under this inbox's lock.
  inbox.addOverflowHandler(makeGlobalInterruptionOverflowHandler(
      this->queue, server_data_projection::kOverflowInterruptionHoldOffMs));
  for (const char* link : vud::data::projections::kInputLinks) {
    inbox.setWaitingBound(link, vud::data::projections::kWaitingPerLink);
  }
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &ServerDataProjectionHandlerImpl::onSettingsFetchEvent}});

  // The lost-process poster.
  lostProcessChain.push_back([this](const std::shared_ptr<Queue>& q, ProcessPointer& process) {
    // Returning true lets later steps of the chain run even when activities are off; false would
    // stop the loop in onProcessLost.
    if (!enableActivities.load()) return true;
    // publishActivity takes a non-const reference to the pointer while q is const here, hence the
    // copy.
    std::shared_ptr<Queue> target = q;
    // Runs with the process's locker held by onProcessLost, so the document shows one consistent
    // state.
    publishActivity(target, process->contextualize());
    return true;
  });

  bindInputGates<ServerDataProjectionHandler>(
      this, {{"process_update", &ServerDataProjectionHandlerImpl::onProcessUpdateEvent},
             {"process_lost", &ServerDataProjectionHandlerImpl::onProcessLost},
             {"event_post", &ServerDataProjectionHandlerImpl::onEventEvent}});
  trackGates(std::string(kKindName) + "@" + nodeName, inputGates());
}

// --- Settings ---------------------------------------------------------------------------

void ServerDataProjectionHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&,
                                                           Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  // Stored before the early return, so the flag is also reset when a slice is present again.
  dropRequested.store(result.missing);
  if (result.skip || result.missing) return;

  const Context& slice = result.slicedSettings;
  // Read whole before anything changes: a slice that cannot be read leaves
  // the node as it was.
  bool activities = enableActivities.load();
  // What a slice leaves out keeps its current value: one holding just "ongoings_interval_in_msec":
  // 5000 changes that interval and neither the other one nor the activities switch.
  if (const Context* events = slice.findMember("events")) {
    activities = events->get_as<bool>("enable_activities", activities);
  }
  const auto empty = slice.get_as<int32_t>("empty_ongoings_interval_in_msec",
                                           emptyOngoingsIntervalMs);
  const auto interval = slice.get_as<int32_t>("ongoings_interval_in_msec", ongoingsIntervalMs);

  // Ongoing processes are forgotten and have to come back through later updates. lastPostTime
  // stays, so new intervals are measured from the last snapshot already sent.
  ongoing.clear();
  enableActivities.store(activities);
  emptyOngoingsIntervalMs = empty;
  ongoingsIntervalMs = interval;
}

// --- Gates ------------------------------------------------------------------------------

void ServerDataProjectionHandlerImpl::onProcessUpdateEvent(Queue::Task& task,
                                                           std::shared_ptr<Queue>& q) {
  // Kept in a named local so that it lives until the snapshot has been sent; a temporary would be
  // gone before the next line.
  auto running = makeGateRunningMarker("process_update");
  onProcessUpdate(q, task);
  sendProcess(q);
}

void ServerDataProjectionHandlerImpl::onProcessUpdate(std::shared_ptr<Queue>&, Queue::Task& task) {
  const Context* list = task.findMember("processes");
  // A missing or non-array "processes" is passed on as null, so update still hears of the task's
  // type. A true result makes the next sendProcess skip the interval.
  if (ongoing.update(task.type, list != nullptr && list->isArray() ? list : nullptr)) {
    newProcess = true;
  }
}

void ServerDataProjectionHandlerImpl::sendProcess(std::shared_ptr<Queue>& q) {
  // Tested before newProcess is touched: a process that appears while activities are off keeps the
  // flag set, and the first call after they are switched on sends without waiting.
  if (!enableActivities.load()) return;
  const Clock::time_point at = now();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(at - lastPostTime).count();
  // With intervals of 5000 and 45000 ms and no new process, a call 3000 ms after the last post
  // returns here. At 6000 ms a snapshot goes out if something is ongoing, and otherwise nothing
  // does until 45000 ms, when an empty list is sent. A new process sends at once, even at 3000 ms.
  if (newProcess) {
    newProcess = false;
  } else if (elapsed < ongoingsIntervalMs) {
    return;
  }

  Context list;
  bool made = false;
  if (ongoing.snapshot([&](const ProcessPointer& process) {
        // One process may yield several documents, such as a person and its body. They are
        // appended to one flat list, and a result that is not an array is left out.
        Context documents = process->contextualize();
        if (!documents.isArray()) return;
        for (std::size_t i = 0; i < documents.size(); ++i) {
          list.push_back(documents[static_cast<long>(i)]);
          made = true;
        }
      })) {
    // Uses the time read at the start of the call, so the time spent building the snapshot counts
    // towards the next interval.
    lastPostTime = at;
  } else if (elapsed >= emptyOngoingsIntervalMs) {
    // Nothing is ongoing, yet a post without processes still goes out at this longer interval.
    // Setting lastPostTime keeps the next call from repeating it.
    list.reserve(0);
    made = true;
    lastPostTime = at;
  }
  // Stays false when nothing was ongoing and the longer interval has not passed, or when no
  // process gave an array.
  if (made) publishActivity(q, std::move(list));
}

void ServerDataProjectionHandlerImpl::onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& q) {
  auto running = makeGateRunningMarker("process_lost");
  const Context* list = task.findMember("processes");
  // Checked before the first element is read below; such a task is logged and dropped, and it
  // triggers no snapshot.
  if (!list || !list->isArray() || list->size() == 0) {
    log("process_lost task without a process skipped", logging::warning);
    return;
  }
  // One process per task is handled: the first element is taken and others would be ignored.
  ProcessPointer process = (*list)[0].get<ProcessPointer>();
  {
    // The inner scope limits the lock to the removal and the chain. It is released before
    // sendProcess, which goes on to contextualize other processes.
    auto lock = process->getLocker();
    // Removed before its last document is posted, so the snapshot that may follow below does not
    // list the process again.
    ongoing.lost(process->process_uuid);
    for (LostProcessStep& step : lostProcessChain) {
      if (!step(q, process)) break;
    }
  }
  // A loss is also an occasion to send: the remaining processes may be due, or the empty list if
  // this was the last one and the longer interval has passed.
  sendProcess(q);
}

// Neither the activities switch nor an interval applies here, so each event gives one post
// straight away.
void ServerDataProjectionHandlerImpl::onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& q) {
  auto running = makeGateRunningMarker("event_post");
  auto event = task.at("event").get<std::shared_ptr<vud::data::events::BaseEvent>>();
  // Held until the function returns, so the event cannot be changed by another holder of its
  // locker while it is turned into a document.
  auto lock = event->getLocker();
  Queue::Task post;
  post.type = QueueBaseTypes::SystemTypes::POST_BSON_EVENT;
  post["data"] = event->contextualize();
  post["data_type"] = "event";
  q->addTask(std::move(post), Queue::DispatchModes(1));
}

// Shared by the snapshot and the lost-process step, so both reach the platform in one shape:
// {"data": {"processes": [...]}, "data_type": "activity"}. The list is moved from, and the caller
// must not use it afterwards.
void ServerDataProjectionHandlerImpl::publishActivity(std::shared_ptr<Queue>& q,
                                                      Context&& processes) {
  Queue::Task post;
  post.type = QueueBaseTypes::SystemTypes::POST_BSON_EVENT;
  Context data;
  data["processes"] = std::move(processes);
  post["data"] = std::move(data);
  post["data_type"] = "activity";
  q->addTask(std::move(post), Queue::DispatchModes(1));
}
