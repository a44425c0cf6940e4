#include "delivery/webhooks_handler.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "database/curl_request.h"
#include "logger.h"
#include "queue/queue_base_types.h"
#include "secret_masking.h"
#include "settings/settings_checks.h"
#include "settings/webhook_address.h"
#include "vud/edge/api_server.h"

namespace {

namespace logging = boost::log::trivial;
using vud::data::ContextPath;

ContextPath settingsPath() {
  return ContextPath() / ContextPath::StringEntry("static_configuration") /
         ContextPath::StringEntry("webhooks");
}

}  // namespace

WebhooksHandler::WebhooksHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                                 std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "WebhooksHandler", "WebhooksHandler", logger,
                              std::make_shared<WebhooksHandlerImpl>(logger, paths, queue)) {
  loopOptions.requestSettings = false;
}

WebhooksHandler::~WebhooksHandler() {
  leave([this] {
    impl->senders.clear();
    impl->senderCount = 0;
  });
}

WebhooksHandlerImpl::WebhooksHandlerImpl(std::shared_ptr<Logger> logger,
                                         std::shared_ptr<ConfigurationPath> configurationPath,
                                         std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("WebhooksHandlerImpl",
                             {QueueBaseTypes::SystemTypes::POST_JSON_EVENT,
                              QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(settingsPath())) {
  inbox.addTaskFilter(QueueBaseTypes::SystemTypes::POST_JSON_EVENT,
                      [this](const Queue::Task&) { return senderCount.load() > 0; });
  inbox.setWaitingBound(QueueBaseTypes::SystemTypes::POST_JSON_EVENT, kWaitingMessages);
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handleSettingFetchEvent(task); };
  taskHandlers[QueueBaseTypes::SystemTypes::POST_JSON_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handlePostJsonEvent(task); };
}

WebhooksHandlerImpl::~WebhooksHandlerImpl() = default;

void WebhooksHandlerImpl::handleSettingFetchEvent(Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  dropRequested.store(result.missing);
  if (result.skip || result.missing) return;
  const Context& settings = result.slicedSettings;
  // Checked whole before anything changes: one bad member must not leave
  // the agent without any webhook.
  Context wrapped;
  wrapped["webhooks"] = settings;
  const std::vector<std::string> problems =
      settings_checks::allProblems("static_configuration", wrapped, std::string());
  if (!problems.empty() && configured) {
    throw std::runtime_error("webhook settings refused, the subscribers stay as they were: " +
                             problems.front());
  }
  // At start-up there is nothing to keep: one bad subscriber must not
  // silence the others for the whole run.
  const Context fitting = problems.empty() ? settings : withoutRefused(settings, problems);
  const bool conversion =
      fitting.isObject()
          ? fitting.get_as<bool>("enable_webhook_image2jpg_conversion", imageConversion)
          : imageConversion;
  const Context* subscribers =
      fitting.isObject() ? fitting.findMember("webhook_tracking_subscribers") : nullptr;
  configApiServer(subscribers != nullptr ? *subscribers : Context());
  imageConversion = conversion;
  configured = true;
}

auto WebhooksHandlerImpl::withoutRefused(const Context& settings,
                                         const std::vector<std::string>& problems) const
    -> Context {
  const std::string list = "static_configuration/webhooks/webhook_tracking_subscribers/";
  std::set<long> refused;
  bool flagRefused = false;
  for (const std::string& problem : problems) {
    std::string text = "webhook settings at start-up: " + problem;
    if (problem.compare(0, list.size(), list) == 0) {
      const long index = std::strtol(problem.c_str() + list.size(), nullptr, 10);
      refused.insert(index);
      text = "webhook subscriber " + std::to_string(index) + " refused, the others run: " + problem;
    } else if (problem.find("/enable_webhook_image2jpg_conversion") != std::string::npos) {
      flagRefused = true;
    }
    log(text, logging::error);
    Queue::publishErrorEvent(queue, text);
  }
  if (!settings.isObject()) return Context();
  Context fitting = settings;
  if (flagRefused) fitting.erase("enable_webhook_image2jpg_conversion");
  const Context* subscribers = settings.findMember("webhook_tracking_subscribers");
  if (subscribers != nullptr && subscribers->isArray()) {
    Context kept;
    long index = 0;
    for (const Context& subscriber : *subscribers) {
      if (refused.count(index++) == 0) kept.push_back(subscriber);
    }
    fitting["webhook_tracking_subscribers"] = kept;
  }
  return fitting;
}

void WebhooksHandlerImpl::configApiServer(const Context& subscribers) {
  std::deque<SingleSenderData> made;
  if (subscribers.isArray()) made = makeSenders(subscribers);
  senders = std::move(made);
  senderCount = senders.size();
}

std::deque<WebhooksHandlerImpl::SingleSenderData> WebhooksHandlerImpl::makeSenders(
    const Context& subscribers) const {
  std::deque<SingleSenderData> made;
  long index = -1;
  for (const Context& subscriber : subscribers) {
    ++index;
    const std::string address = webhook_address::addressOf(subscriber);
    if (address.empty()) {
      log(subscriber.contains("url") ? "empty/no URL provided (skip)"
                                     : "empty/no legacy address provided (skip)",
          logging::error);
      continue;
    }
    // The settings checks refuse such a subscriber before it comes here.
    const std::string problem = webhook_address::problemOf(subscriber);
    if (!problem.empty()) {
      const std::string text =
          "webhook subscriber " + std::to_string(index) + " refused: " + problem;
      log(text, logging::error);
      Queue::publishErrorEvent(queue, text);
      continue;
    }
    const std::string type = subscriber.get<std::string>("type", "processes");
    Context target;
    target["url"] = address;
    const std::string caFile = subscriber.get<std::string>("ca_file", "");
    if (!caFile.empty()) {
      target["ca_file"] = configurationPath ? configurationPath->configDir + "/" + caFile : caFile;
    }
    target["disable_ssl_verification"] = subscriber.get<bool>("disable_ssl_verification", false);
    Context serverSettings;
    serverSettings["targets"].push_back(target);
    SingleSenderData sender;
    sender.type = type;
    sender.address = secret_masking::maskPasswords(address);
    sender.server = std::make_shared<vud::edge::ApiServer>(
        serverSettings, failureReporter(sender.address));
    made.push_back(std::move(sender));
  }
  return made;
}

std::string WebhooksHandlerImpl::composeAddress(const Context& subscriber) {
  Context form = subscriber;
  form.erase("url");
  return webhook_address::addressOf(form);
}

vud::edge::ApiServer::FailureCallback WebhooksHandlerImpl::failureReporter(
    const std::string& address) const {
  // Shared with the transport's thread, which may outlive this handler for
  // the moment its last post takes to end.
  struct Report {
    std::mutex mutex;
    vud::utils::PacedReport paced;
    uint64_t failed = 0;
    std::string shown;  // the status message while the subscriber fails
  };
  auto report = std::make_shared<Report>();
  return [report, address, logger = logger, queue = queue, prefix = "*" + className + "* "](
             const std::string&, const std::string& reason) {
    std::lock_guard<std::mutex> lock(report->mutex);
    if (reason.empty()) {
      // Delivering again: its failure no longer holds.
      if (!report->shown.empty()) Queue::withdrawStatusMessage(queue, report->shown);
      report->shown.clear();
      return;
    }
    const uint64_t failed = ++report->failed;
    const uint64_t fresh =
        report->paced.due(failed, std::chrono::steady_clock::now(), kFailureReportPeriod);
    if (fresh == 0) return;
    const std::string line = "webhook subscriber " + address + ": " +
                             (fresh == 1 ? std::string("a post failed")
                                         : std::to_string(fresh) + " posts failed, the last") +
                             ": " + reason + " (" + std::to_string(failed) + " in all)";
    if (logger) logger->log(prefix + line, logging::warning);
    report->shown = "Webhooks sender: " + line;
    Queue::publishStatusMessage(queue, report->shown);
  };
}

void WebhooksHandlerImpl::handlePostJsonEvent(Queue::Task& task) {
  Context& data = task["data"];
  const std::string type = task.get<std::string>("type", "processes");
  // A 1080p picture costs the JPEG encoder milliseconds: none for a message
  // no subscriber takes.
  const bool taken = std::any_of(senders.begin(), senders.end(),
                                 [&type](const SingleSenderData& s) { return s.type == type; });
  if (!taken) return;
  if (imageConversion || type != "processes") cvMatToBase64(data);
  for (SingleSenderData& sender : senders) {
    if (sender.type != type) continue;
    sender.server->publish(data);
    reportDrops(sender);
  }
}

void WebhooksHandlerImpl::reportDrops(SingleSenderData& sender) {
  const uint64_t dropped = sender.server->droppedCount();
  const uint64_t fresh =
      sender.dropReport.due(dropped, std::chrono::steady_clock::now(), kDropReportPeriod);
  if (fresh == 0) return;
  const std::string line = "webhook subscriber " + sender.address + " takes posts slower than "
                           "they come: " + std::to_string(fresh) +
                           (fresh == 1 ? " message" : " messages") +
                           " dropped, the oldest first (" + std::to_string(dropped) +
                           " in all; at most " +
                           std::to_string(vud::edge::ApiServer::kQueueCapacity) + " wait)";
  log(line, logging::warning);
  Queue::publishStatusMessage(queue, "Webhooks sender: " + line);
}

void WebhooksHandlerImpl::cvMatToBase64(Context& tree) {
  if (tree.is<cv::Mat>()) {
    const cv::Mat image = tree.as<cv::Mat>();
    if (image.total() * image.elemSize() == 0) {
      tree = std::string();
      return;
    }
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", image, jpeg)) throw std::runtime_error("JPEG encoding failed");
    tree = http::request::CurlRequest::toBase64(jpeg.data(), jpeg.size());
    return;
  }
  if (tree.isObject()) {
    for (auto it = tree.kvbegin(); it != tree.kvend(); ++it) cvMatToBase64(it->second);
  } else if (tree.isArray()) {
    for (Context& element : tree) cvMatToBase64(element);
  }
}
