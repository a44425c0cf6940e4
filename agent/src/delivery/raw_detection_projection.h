// RawDetectionDataProjectionHandler: the pipeline node that forwards an
// upstream node's per-frame documents (a tracker's "frame_index" and
// "objects") to the MQTT sender.
//
// One input gate, "post_json", of any content type. Each task on it becomes
// one POST_MQTT_JSON_EVENT task
//   {"mqtt_topic": "/" + topic, "data": a copy of the task's tree}
// whose copy lacks "frame_index" and the "score", "__unconstrained_bbox" and
// "is_about_to_end" of every element of "objects". Nothing is filtered,
// throttled or merged, but at most kWaitingFrames documents wait.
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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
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
};

class RawDetectionDataProjectionHandlerImpl : public HandWrittenHandlerCore {
 public:
  // Tracker documents waiting in the inbox at most (each may hold its
  // frame); the oldest go first. The node's work is light: these are the
  // frames of a starved machine.
  static constexpr uint64_t kWaitingFrames = 50;

  RawDetectionDataProjectionHandlerImpl(std::shared_ptr<Logger> logger,
                                        std::shared_ptr<ConfigurationPath> configurationPath,
                                        std::weak_ptr<Queue> queue, const std::string& nodeName,
                                        const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Any thread; leaves `task` as it is.
  void postMqttJsonEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // What postMqttJsonEvent puts under "data".
  static Context strippedCopy(const Context& tree);
  std::string topic() const;

  // The worker thread alone touches these.
  bool enable = false;
  std::string nodeName;

 private:
  mutable std::mutex topicMutex;
  std::string topicText;
};
