/*
 * Passes or drops the tasks of one pipeline node according to a single flag, which follows the
 * state of the node's activation group. The front object builds the implementation, whose
 * constructor binds two queue events and the input gate to their handlers. A settings event sends
 * the old and the new group in a request and blocks for the answer, which sets the flag; later
 * broadcasts for the same group overwrite it. The input functor reads the flag for each task. The
 * recorded group must match what was last announced, since broadcasts are filtered by it and the
 * destructor uses it to sign off.
 */
#include "pipeline/preset_activation_handler.h"

#include <exception>
#include <future>
#include <utility>

#include "pipeline/hand_written_handler_loop.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"

namespace preset_activation_handler {

using Context = vud::data::context::v2::Context;
using StatePromise = std::shared_ptr<std::promise<std::shared_ptr<Context>>>;

// The kind name and the prefix of the worker and gate-tracker names.
const char* const kKindName = "PresetActivationHandler";

// The member, or an empty tree, so that a missing key fails a typed read
// with the same type-mismatch error as a value of another type.
const Context& memberOrEmpty(const Context& tree, const std::string& key) {
  // Static because the function returns a reference, which must outlive the call. When the member
  // exists, the reference points into the tree instead and is good only as long as the tree is.
  static const Context empty;
  const Context* member = tree.findMember(key);
  return member == nullptr ? empty : *member;
}

// A state request for the manager; the task holds the only reference to
// the promise, so a request that reaches nobody breaks it.
Queue::Task makeStateRequest(StatePromise promise, const std::string& nodeId,
                             const std::string& currentGroup, const std::string& newGroup) {
  Queue::Task request;
  request.type = QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
  request["state_promise"] = std::move(promise);
  request["node_identificator"] = nodeId;
  // An empty string stands for no group on either side: "" to "night" joins, "g" to "night" moves,
  // and "g" to "" leaves.
  request["current_group_id"] = currentGroup;
  request["new_group_id"] = newGroup;
  return request;
}

// The gates of the kind, declared among the start-up initialisers.
const StaticGateMetaRegistry<PresetActivationHandler>& kDeclaredGates =
    StaticGateMetaRegistry<PresetActivationHandler>::get()
        .registerGate("data_in", "input", QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME)
        .registerGate("data_out", "output",
                      QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME);

}  // namespace preset_activation_handler

// --- Front ----------------------------------------------------------------------------

PresetActivationHandler::PresetActivationHandler(std::weak_ptr<Queue> queue,
                                                 std::shared_ptr<Logger>& logger,
                                                 std::shared_ptr<ConfigurationPath>& paths,
                                                 const std::string& nodeId)
    : HandWrittenHandlerFront(queue,
                              std::string(preset_activation_handler::kKindName) + "@" + nodeId,
                              preset_activation_handler::kKindName, logger,
                              std::make_shared<PresetActivationHandlerImpl>(
                                  logger, paths, queue, nodeId,
                                  ModuleRegistry::getInstance().getDefaultSettings(
                                      preset_activation_handler::kKindName))) {}

PresetActivationHandler::~PresetActivationHandler() {
  // The callback reads and clears the recorded group without a lock, so it must not run before the
  // worker has stopped.
  leave([this] { impl->announceLeaving(); });
}

// --- Implementation ---------------------------------------------------------------------

PresetActivationHandlerImpl::PresetActivationHandlerImpl(std::shared_ptr<Logger> logger,
                                                         std::shared_ptr<ConfigurationPath> paths,
                                                         std::weak_ptr<Queue> queue,
                                                         const std::string& nodeId,
                                                         const Context& defaults)
    : HandWrittenHandlerCore("PresetActivationHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::SET_PRESET_ACTIVATION_STATE_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(nodeId, defaults)),
      nodeId(nodeId) {
  // The two types bound here are the ones named to the base constructor; a further event needs an
  // entry in both places.
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>& lockedQueue, Queue::Task& task) {
        onSettingsFetchEvent(lockedQueue, task);
      };
  taskHandlers[QueueBaseTypes::SystemTypes::SET_PRESET_ACTIVATION_STATE_EVENT] =
      [this](std::shared_ptr<Queue>& lockedQueue, Queue::Task& task) {
        onPresetActivationUpdate(lockedQueue, task);
      };
  StaticGateMetaRegistry<PresetActivationHandler>::get().addInternallyLinkedInputFunctor(
      &linkage, "data_in", [this](Queue::Task& task, std::shared_ptr<Queue>& lockedQueue) {
        enableFilter(task, lockedQueue);
      });
  // For node "gate-1" the name is "PresetActivationHandler@gate-1", the same one the front passes
  // to its base. The link name must stay equal to the key that enableFilter looks up.
  trackGates(std::string(preset_activation_handler::kKindName) + "@" + nodeId, {"data_in"});
}

void PresetActivationHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>& lockedQueue,
                                                       Queue::Task& task) {
  using preset_activation_handler::StatePromise;
  SettingsSliceResult result = sliceSettings(task);
  // Stored ahead of the skip check, so even a skipped slice updates the flag.
  dropRequested.store(result.missing);
  if (result.skip) return;

  // A node that left the pipeline leaves its group.
  const std::string newGroup =
      dropRequested.load()
          ? std::string()
          : result.slicedSettings.get<std::string>("activation_group_id", std::string());

  auto promise = std::make_shared<std::promise<std::shared_ptr<Context>>>();
  // Taken before the promise is moved into the request, because the local pointer is null
  // afterwards.
  std::future<std::shared_ptr<Context>> future = promise->get_future();
  Queue::Task request = preset_activation_handler::makeStateRequest(std::move(promise), nodeId,
                                                                    currentGroupId, newGroup);
  // Moving the request leaves no reference to the promise in this function. A copy kept here would
  // stop the promise from breaking, and the wait below would never end without a manager.
  lockedQueue->addTask(std::move(request), Queue::SYNCHRONOUS);
  // No manager: the request is released unanswered and this throws
  // std::future_error (broken promise).
  const std::shared_ptr<Context> answer = future.get();
  // A null answer or one without "enable" counts as on. A node that is leaving keeps its last
  // state.
  if (!dropRequested.load()) enabled.store(answer ? answer->get<bool>("enable", true) : true);
  // Recorded only once the answer is in: if the wait throws, the old group and the old state both
  // stay, and the next request names the old group again. After a drop this becomes empty, so the
  // destructor has nothing left to announce.
  currentGroupId = newGroup;
}

void PresetActivationHandlerImpl::onPresetActivationUpdate(std::shared_ptr<Queue>&,
                                                           Queue::Task& task) {
  using preset_activation_handler::memberOrEmpty;
  const std::string& group = memberOrEmpty(task, "activation_group_id").as<std::string>();
  // Broadcasts for other groups are ignored: a gate in "g" keeps its state when "night" is
  // switched.
  if (group != currentGroupId) return;
  enabled.store(memberOrEmpty(task, "enable").as<bool>());
}

void PresetActivationHandlerImpl::enableFilter(Queue::Task& task,
                                               std::shared_ptr<Queue>& lockedQueue) {
  auto tracker = gateTrackers.find("data_in");
  // Held until the function returns, so it spans the forwarding call as well as the early return
  // of a dropped task.
  LifetimeRunningMarker running = tracker != gateTrackers.end()
                                      ? makeRunningMarker(tracker->second)
                                      : makeEmptyRunningMarker();
  // Returning without forwarding is what drops the task; nothing is kept for when the group comes
  // back on.
  if (!enabled.load()) return;
  StaticGateMetaRegistry<PresetActivationHandler>::get().callGate(
      &linkage, "data_out", "output", std::move(task), lockedQueue);
}

void PresetActivationHandlerImpl::announceLeaving() {
  if (currentGroupId.empty()) return;
  // Runs during destruction, where an escaping exception would end the process, so a failure is
  // logged instead.
  try {
    std::shared_ptr<Queue> lockedQueue = queue.lock();
    if (!lockedQueue) return;
    // Nobody waits for this answer.
    auto promise = std::make_shared<std::promise<std::shared_ptr<Context>>>();
    lockedQueue->addTask(preset_activation_handler::makeStateRequest(std::move(promise), nodeId,
                                                                     currentGroupId, std::string()),
                         Queue::SYNCHRONOUS);
    // Cleared only after the request was queued, so a repeated call announces nothing twice.
    currentGroupId.clear();
  } catch (const std::exception& e) {
    log(std::string("announcing the gate's leave failed: ") + e.what(),
        boost::log::trivial::error);
  }
}
