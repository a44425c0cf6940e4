// WebhooksHandler: the standing sender that posts the webhook projection's
// POST_JSON_EVENT tasks ({"type", "data"}) to the subscribers configured in
// "static_configuration" / "webhooks":
//
//   {"enable_webhook_image2jpg_conversion": false,
//    "webhook_tracking_subscribers": [
//      {"url": "https://hooks.example/in", "type": "event", "ca_file": "hooks-ca.pem"},
//      {"host": "10.0.0.5", "port": "8080", "path": "/processes", "is_secure": false}]}
//
// Each subscriber gets its own transport (vud/edge/api_server.h) and only
// the messages of its "type" ("processes" by default). "ca_file" is relative
// to the configuration folder; "disable_ssl_verification" (default false)
// turns certificate checks off. "event" messages carry their images as
// Base64 JPEG text; "processes" messages only with the conversion on.
//
// Configured by the settings store's broadcasts, without a request of its
// own; leaves the queue at a settings tree without its member.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/functors_linkage_handler.h"
#include "pipeline/hand_written_handler_loop.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

namespace vud::edge {
class ApiServer;
}

class WebhooksHandlerImpl;

class WebhooksHandler : public HandWrittenHandlerFront<WebhooksHandlerImpl> {
 public:
  WebhooksHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                  std::shared_ptr<ConfigurationPath>& paths);
  ~WebhooksHandler() override;
  // For tests that drive the sender while its worker does not run.
  WebhooksHandlerImpl& implementation() { return *impl; }
};

class WebhooksHandlerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  struct SingleSenderData {
    std::shared_ptr<vud::edge::ApiServer> server;
    std::string type;
  };

  WebhooksHandlerImpl(Queue::Task::__TaskTypeCollection&& acceptedTaskTypes,
                      std::shared_ptr<Logger> logger,
                      std::shared_ptr<ConfigurationPath> configurationPath,
                      std::weak_ptr<Queue> queue);
  ~WebhooksHandlerImpl();

  // A member of the wrong kind refuses the whole settings (the message names
  // it): the subscribers and the conversion flag stay as they were.
  void handleSettingFetchEvent(Queue::Task& task);
  // Replaces the senders once every new one is made; a failure keeps the old.
  void configApiServer(const Context& subscribers);
  void handlePostJsonEvent(Queue::Task& task);
  // The address of a subscriber given by "host", "port", "path" and
  // "is_secure"; empty when it has no host.
  static std::string composeAddress(const Context& subscriber);
  // One sender per subscriber that has an address.
  std::deque<SingleSenderData> makeSenders(const Context& subscribers) const;
  // Replaces every cv::Mat in the tree by the Base64 text of its JPEG form
  // (the empty text for a matrix without bytes).
  static void cvMatToBase64(Context& tree);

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
  std::deque<SingleSenderData> senders;
  bool imageConversion = false;
  std::chrono::steady_clock::time_point lastSettingsUpdate =
      std::chrono::steady_clock::time_point::min();
  NodeSettingsSlicer settingsSlicer;
  // What the POST_JSON_EVENT filter reads on publishers' threads.
  std::atomic<std::size_t> senderCount{0};
};
