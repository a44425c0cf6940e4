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
// own; leaves the queue at a settings tree without its member. At most
// kWaitingMessages messages wait in the inbox and ApiServer::kQueueCapacity
// in each subscriber's transport; what either drops (the oldest first) is
// counted in a WARNING, a subscriber's drops also in the agent's status; so
// is each post that fails (no answer, or one other than 2xx). A subscriber
// whose address is no URL is refused by the settings checks, with a reason.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/edge/api_server.h"
#include "vud/utils/paced_report.h"

class ConfigurationPath;
class Logger;


class WebhooksHandlerImpl;

class WebhooksHandler : public HandWrittenHandlerFront<WebhooksHandlerImpl> {
 public:
  WebhooksHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                  std::shared_ptr<ConfigurationPath>& paths);
  ~WebhooksHandler() override;
};

class WebhooksHandlerImpl : public HandWrittenHandlerCore {
 public:
  struct SingleSenderData {
    std::shared_ptr<vud::edge::ApiServer> server;
    std::string type;
    // The address as the log shows it (a password masked).
    std::string address;
    // The transport's drops, as last reported.
    vud::utils::PacedReport dropReport;
  };

  // Messages waiting in the inbox at most; the oldest go first. Each
  // subscriber's transport keeps its own ApiServer::kQueueCapacity beyond
  // these.
  static constexpr uint64_t kWaitingMessages = 200;
  // A subscriber's drops are reported at once, then at most once per this.
  static constexpr std::chrono::seconds kDropReportPeriod{60};
  // So are a subscriber's failed posts.
  static constexpr std::chrono::seconds kFailureReportPeriod{60};

  WebhooksHandlerImpl(std::shared_ptr<Logger> logger,
                      std::shared_ptr<ConfigurationPath> configurationPath,
                      std::weak_ptr<Queue> queue);
  ~WebhooksHandlerImpl() override;

  // A member of the wrong kind refuses the whole settings (the message names
  // it): the subscribers and the conversion flag stay as they were. The
  // first settings (the stored ones, at start-up) have nothing to keep: the
  // subscribers that fit run, and each refused member is logged as an error
  // and published on the queue's error events; a refused flag keeps false.
  void handleSettingFetchEvent(Queue::Task& task);
  // Replaces the senders once every new one is made; a failure keeps the old.
  void configApiServer(const Context& subscribers);
  void handlePostJsonEvent(Queue::Task& task);
  // The address of a subscriber given by "host", "port", "path" and
  // "is_secure" (settings/webhook_address.h); empty when it has no host.
  static std::string composeAddress(const Context& subscriber);
  // What a subscriber's transport calls, on its thread, at each failed
  // post: a WARNING and the agent's status at once, then at most once per
  // kFailureReportPeriod with the count since. `address` as the log shows it.
  vud::edge::ApiServer::FailureCallback failureReporter(const std::string& address) const;
  // One sender per subscriber that has an address that is a URL; another is
  // refused as an error naming it.
  std::deque<SingleSenderData> makeSenders(const Context& subscribers) const;
  // The settings without what `problems` (the settings checks' texts) name:
  // refused subscribers left out, a refused conversion flag dropped; each
  // problem logged as an error and published on the queue's error events.
  Context withoutRefused(const Context& settings, const std::vector<std::string>& problems) const;
  // Replaces every cv::Mat in the tree by the Base64 text of its JPEG form
  // (the empty text for a matrix without bytes).
  static void cvMatToBase64(Context& tree);
  // Tells, in a WARNING and the agent's status, what the subscriber's
  // transport dropped since the last report, when a report is due.
  void reportDrops(SingleSenderData& sender);

  // The worker thread alone touches these.
  std::deque<SingleSenderData> senders;
  bool imageConversion = false;
  // Whether settings were applied once.
  bool configured = false;
  // What the POST_JSON_EVENT filter reads on publishers' threads.
  std::atomic<std::size_t> senderCount{0};
};
