// PresetActivationManager: the on/off state of the activation groups.
//
// A preset activation gate (PresetActivationHandler) belongs to the group
// named by its "activation_group_id" and passes data only while the group is
// on. The manager keeps, for the whole process, the state of every group
// that at least one gate belongs to, the gates of each group, and the state
// a group takes when its first gate joins ("static_configuration" /
// "preset_activation_state" / "default_state", true by default). It answers
// state requests (PRESET_ACTIVATION_STATE_REQUEST_EVENT: a gate joining,
// moving or leaving, or the local HTTP API asking for the whole table) and
// turns switch requests (PRESET_ACTIVATION_EVENT) into a
// SET_PRESET_ACTIVATION_STATE_EVENT broadcast that the gates act on.
//
// One manager per process, created by the application shell and owned by
// the queue; it declares no gates and is not a node kind. All work runs on
// its own worker thread; pushTask and getFilterResult on publishers' threads.
//
// Request payloads:
//   switch:  {"activation_group_id": text, "enable": bool}
//   state:   {"state_promise": shared_ptr<promise<shared_ptr<Context>>>,
//             "node_identificator", "current_group_id", "new_group_id"}
//            (all texts, "" when absent; no node: the whole table)
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"

class ConfigurationPath;
class Logger;

class PresetActivationManagerImpl;

class PresetActivationManager : public HandWrittenHandlerFront<PresetActivationManagerImpl> {
 public:
  PresetActivationManager(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                          std::shared_ptr<ConfigurationPath>& paths);
};

class PresetActivationManagerImpl : public HandWrittenHandlerCore {
 public:
  PresetActivationManagerImpl(std::shared_ptr<Logger> logger,
                              std::shared_ptr<ConfigurationPath> paths, std::weak_ptr<Queue> queue);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPresetActivationUpdate(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPresetActivationStateRequestUpdate(std::shared_ptr<Queue>& queue, Queue::Task& task);

  // Never set: the manager stays when its settings slice is missing (it is
  // optional), so that gates are always answered.
  // Never set: the accepted types do not follow any gate.
  std::atomic<bool> defaultState{true};
  MissingSettingsNotice missingNotice;

  // Guards activationState and groupMembers. Every handled task leaves both
  // with the same groups, and no member set empty.
  std::mutex stateMutex;
  std::unordered_map<std::string, bool> activationState;
  std::unordered_map<std::string, std::unordered_set<std::string>> groupMembers;
};
