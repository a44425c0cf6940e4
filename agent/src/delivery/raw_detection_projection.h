// RawDetectionDataProjectionHandler: the pipeline node that forwards an
// upstream node's per-frame documents (a tracker's "frame_index" and
// "objects") to the MQTT sender.
//
// One input gate, "post_json", of any content type. Each task on it becomes
// one POST_MQTT_JSON_EVENT task
//   {"mqtt_topic": "/" + topic, "data": a copy of the task's tree}
// whose copy lacks "frame_index" and the "score", "__unconstrained_bbox" and
// "is_about_to_end" of every element of "objects". Nothing is filtered,
// throttled or merged.
//
//   {"internal_name": "RawDetectionDataProjectionHandler",
//    "topic": "detections", "enable": true}
//
// "enable" is read and has no effect: a pipeline that declares the node wants
// its messages. A node linked internally calls postMqttJsonEvent on its own
// thread; the topic is read under a lock for it.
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
#include <vector>

#include "pipeline/functors_linkage_handler.h"
#include "pipeline/hand_written_handler_loop.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class RawDetectionDataProjectionHandlerImpl;

class RawDetectionDataProjectionHandler
    : public HandWrittenHandlerFront<RawDetectionDataProjectionHandlerImpl> {
 public:
  RawDetectionDataProjectionHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                                    std::shared_ptr<ConfigurationPath>& paths,
                                    const std::string& name);
  ~RawDetectionDataProjectionHandler() override;
  // For tests that drive the node while its worker does not run.
  RawDetectionDataProjectionHandlerImpl& implementation() { return *impl; }
};

class RawDetectionDataProjectionHandlerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  RawDetectionDataProjectionHandlerImpl(Queue::Task::__TaskTypeCollection&& acceptedTaskTypes,
                                        std::shared_ptr<Logger> logger,
                                        std::shared_ptr<ConfigurationPath> configurationPath,
                                        std::weak_ptr<Queue> queue, const std::string& nodeName,
                                        const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void updateHandlerTaskTypes(std::vector<std::string>&& types);
  // Any thread; leaves `task` as it is.
  void postMqttJsonEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // What postMqttJsonEvent puts under "data".
  static Context strippedCopy(const Context& tree);
  std::string topic() const;

  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  // Read by the frame.
  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> configurationPath;
  std::atomic<bool> running{false};
  std::atomic<bool> dropRequested{false};
  std::atomic<bool> subscriptionsOutdated{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  FunctorsLinkageHandler linkage;
  std::map<std::string, TaskHandler> taskHandlers;
  std::weak_ptr<Queue> queue;

  // The worker thread alone touches these.
  bool enable = false;
  std::string nodeName;
  NodeSettingsSlicer settingsSlicer;
  std::chrono::steady_clock::time_point lastSettingsUpdate =
      std::chrono::steady_clock::time_point::min();
  std::vector<std::string> gateTaskTypes;

 private:
  mutable std::mutex topicMutex;
  std::string topicText;
};
