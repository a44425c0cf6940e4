#include "pipeline/preset_activation_manager.h"

#include <future>
#include <utility>

#include "pipeline/hand_written_handler_loop.h"
#include "logger.h"
#include "vud/data/context_path.h"

namespace preset_activation_manager {

using Context = vud::data::context::v2::Context;
using StatePromise = std::shared_ptr<std::promise<std::shared_ptr<Context>>>;
namespace logging = boost::log::trivial;

// The member, or an empty tree, so that a missing key fails a typed read
// with the same type-mismatch error as a value of another type.
const Context& memberOrEmpty(const Context& tree, const std::string& key) {
  static const Context empty;
  const Context* member = tree.findMember(key);
  return member == nullptr ? empty : *member;
}

vud::data::ContextPath settingsPath() {
  return vud::data::ContextPath() / vud::data::ContextPath::StringEntry("static_configuration") /
         vud::data::ContextPath::StringEntry("preset_activation_state");
}

}  // namespace preset_activation_manager

// --- Front ----------------------------------------------------------------------------

PresetActivationManager::PresetActivationManager(std::weak_ptr<Queue> queue,
                                                 std::shared_ptr<Logger>& logger,
                                                 std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "PresetActivationManager", "PresetActivationManager", logger,
                              std::make_shared<PresetActivationManagerImpl>(logger, paths, queue)) {
}

// --- Implementation ---------------------------------------------------------------------

PresetActivationManagerImpl::PresetActivationManagerImpl(std::shared_ptr<Logger> logger,
                                                         std::shared_ptr<ConfigurationPath> paths,
                                                         std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("PresetActivationManagerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_EVENT,
                              QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_STATE_REQUEST_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(preset_activation_manager::settingsPath())) {
  using namespace std::placeholders;
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      std::bind(&PresetActivationManagerImpl::onSettingsFetchEvent, this, _1, _2);
  taskHandlers[QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_EVENT] =
      std::bind(&PresetActivationManagerImpl::onPresetActivationUpdate, this, _1, _2);
  taskHandlers[QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_STATE_REQUEST_EVENT] =
      std::bind(&PresetActivationManagerImpl::onPresetActivationStateRequestUpdate, this, _1, _2);
}

void PresetActivationManagerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  // A missing slice leaves nothing to apply: the section is optional, and a
  // manager that left would answer no gate until the next start.
  if (!result.skip && missingNotice.firstMiss(result.missing)) {
    log("\"static_configuration\"/\"preset_activation_state\" is missing from the settings: "
        "preset groups start " + std::string(defaultState.load() ? "enabled" : "disabled"),
        boost::log::trivial::warning);
  }
  if (result.skip || result.missing) return;
  defaultState.store(result.slicedSettings.get<bool>("default_state", defaultState.load()));
}

void PresetActivationManagerImpl::onPresetActivationUpdate(std::shared_ptr<Queue>& queue,
                                                           Queue::Task& task) {
  using preset_activation_manager::memberOrEmpty;
  const std::string group = memberOrEmpty(task, "activation_group_id").as<std::string>();
  const bool enable = memberOrEmpty(task, "enable").as<bool>();

  // The broadcast goes out first and whether or not the group is known:
  // every gate of the group applies it.
  task.type = QueueBaseTypes::SystemTypes::SET_PRESET_ACTIVATION_STATE_EVENT;
  queue->addTask(std::move(task), Queue::SYNCHRONOUS);

  std::lock_guard<std::mutex> lock(stateMutex);
  auto state = activationState.find(group);
  if (state != activationState.end()) state->second = enable;
}

void PresetActivationManagerImpl::onPresetActivationStateRequestUpdate(std::shared_ptr<Queue>&,
                                                                       Queue::Task& task) {
  using preset_activation_manager::Context;
  using preset_activation_manager::StatePromise;
  if (!task.isObject() || task.findMember("state_promise") == nullptr) return;

  StatePromise promise = task.at("state_promise").as<StatePromise>();
  const std::string node = task.get<std::string>("node_identificator", std::string());
  const std::string current = task.get<std::string>("current_group_id", std::string());
  const std::string next = task.get<std::string>("new_group_id", std::string());
  Context answer;

  // Answers with what was built so far, also when the handling fails, and
  // only after the state lock is released.
  struct Answerer {
    const StatePromise& promise;
    const Context& answer;
    ~Answerer() {
      if (!promise) return;
      try {
        promise->set_value(std::make_shared<Context>(answer));
      } catch (const std::exception&) {
        // Answered before: the requester has its answer.
      }
    }
  } answerer{promise, answer};

  std::unique_lock<std::mutex> lock(stateMutex);
  if (node.empty()) {
    for (const auto& [groupId, enabled] : activationState) answer[groupId] = enabled;
    return;
  }
  if (current == next && current.empty()) return;
  if (current != next && !current.empty()) {
    std::unordered_set<std::string>& members = groupMembers[current];
    members.erase(node);
    if (members.empty()) {
      groupMembers.erase(current);
      activationState.erase(current);
    }
  }
  if (next.empty()) return;
  // Also when the group stays: a gate the table does not list yet (or any
  // more) is a member from now on, so the group never lives without one.
  groupMembers[next].insert(node);
  auto state = activationState.find(next);
  if (state == activationState.end()) {
    state = activationState.emplace(next, defaultState.load()).first;
  }
  const bool enabled = state->second;
  lock.unlock();
  answer["enable"] = enabled;
}
