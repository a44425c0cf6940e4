#include "delivery/server_post_event_handler.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "configuration_path.h"
#include "logger.h"
#include "on_shutdown_dump_handler.h"
#include "settings/settings_checks.h"
#include "vud/data/bson_serializer.h"
#include "vud/data/context_path.h"
#include "vud/data/json_serializer.h"
#include "vud/edge/dev_link.h"

namespace server_post_event {

namespace logging = boost::log::trivial;

const char* const kActivityPath = "/rest-api/v1/post-event/";
const char* const kEventPath = "/event-service/event";
constexpr uint64_t kDefaultResendOnSuccess = 15;
constexpr uint64_t kDefaultKeeperBytes = 68719476736ull;

vud::data::ContextPath settingsPath() {
  return vud::data::ContextPath() / vud::data::ContextPath::StringEntry("static_configuration") /
         vud::data::ContextPath::StringEntry("platform");
}

std::string text(const vud::data::context::v2::Context& settings, const char* key,
                 const std::string& def) {
  return settings.get_as<std::string>(key, def);
}

// A number the settings checks bound: a stored value they warned about
// counts as missing.
uint64_t whole(const vud::data::context::v2::Context& settings, const char* key, uint64_t def) {
  return settings_checks::fittingMember(settings, "platform", key, def);
}

std::string posts(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " post" : " posts");
}

// "3 spooled, 1 refused and dropped": what became of failed posts.
std::string fates(uint64_t spooled, uint64_t refused, uint64_t local) {
  std::string out;
  auto add = [&out](uint64_t count, const char* what) {
    if (count == 0) return;
    out += (out.empty() ? "" : ", ") + std::to_string(count) + what;
  };
  add(spooled, " spooled");
  add(refused, " refused and dropped");
  add(local, " failed in the agent");
  return out;
}

}  // namespace server_post_event

namespace logging = boost::log::trivial;
using server_post_event::text;
using server_post_event::whole;

// --- Front ----------------------------------------------------------------------------

ServerPostEventHandler::ServerPostEventHandler(std::weak_ptr<Queue> queue,
                                               std::shared_ptr<Logger>& logger,
                                               std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "ServerPostEventHandler", "ServerPostEventHandler", logger,
                              std::make_shared<ServerPostEventHandlerImpl>(logger, paths, queue)) {}

ServerPostEventHandler::~ServerPostEventHandler() {
  // The worker may be in a flush itself: the grace covers both.
  leave(
      [this] {
        impl->withinStopGrace(
            [this] {
              stopWorker();
              try {
                // Taken in and not handled yet: kept as the worker would
                // have kept them.
                impl->keepAll(impl->inbox.takeWaiting());
                impl->flushLinks();
              } catch (const std::exception& e) {
                log(std::string("final flush failed: ") + e.what(), logging::error);
              }
            },
            true);
      },
      true);
}

// --- Implementation ---------------------------------------------------------------------

ServerPostEventHandlerImpl::ServerPostEventHandlerImpl(std::shared_ptr<Logger> logger,
                                                       std::shared_ptr<ConfigurationPath> paths,
                                                       std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("ServerPostEventHandlerImpl",
                             {QueueBaseTypes::SystemTypes::POST_BSON_EVENT,
                              QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(server_post_event::settingsPath())) {
  inbox.addTaskFilter(QueueBaseTypes::SystemTypes::POST_BSON_EVENT,
                      [this](const Queue::Task&) { return !isStandalone.load(); });
  inbox.setWaitingBound(QueueBaseTypes::SystemTypes::POST_BSON_EVENT, kWaitingDocuments);
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>& q, Queue::Task& task) { handleSettingFetchEvent(q, task); };
  taskHandlers[QueueBaseTypes::SystemTypes::POST_BSON_EVENT] =
      [this](std::shared_ptr<Queue>& q, Queue::Task& task) { handlePostBsonEvent(q, task); };
  linkage.addDiffHandler([this](const Context& diff) { return onSettingsDiff(diff); });
}

ServerPostEventHandlerImpl::~ServerPostEventHandlerImpl() {
  activityLink.reset();
  eventLink.reset();
}

// --- Settings ---------------------------------------------------------------------------

void ServerPostEventHandlerImpl::handleSettingFetchEvent(std::shared_ptr<Queue>&,
                                                         Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task, false);
  dropRequested.store(result.missing);
  if (result.missing) return;
  // A setup that failed (a spool folder that could not be made) is tried
  // again with the next broadcast, even one that changes nothing here: the
  // settings' time has moved on, and no other broadcast may come.
  const bool retry = linkSetupFailed && !result.slicedSettings.empty();
  if (result.skip && !retry) return;
  const Context& settings = result.slicedSettings;

  traceSendingStatuses.store(
      settings.get_as<bool>("trace_sending_statuses", traceSendingStatuses.load()));
  printSentData = settings.get_as<bool>("print_sent_data", printSentData);
  logSentData = settings.get_as<bool>("log_sent_data", logSentData);
  isStandalone.store(settings.get_as<bool>("is_standalone", isStandalone.load()));
  setupNewDevLink(settings);
  fileFormat = text(settings, "file_format", fileFormat);
  if (fileFormat == ".jpeg" || fileFormat == ".jpg") {
    jpegQuality = static_cast<uint8_t>(whole(settings, "jpeg_quality", jpegQuality));
  }
}

void ServerPostEventHandlerImpl::setupNewDevLink(const Context& settings) {
  if (isStandalone.load()) return;
  log("Begin DevLink setup", logging::trace);
  // Cleared only once both links stand.
  linkSetupFailed = true;
  const std::string host = text(settings, "host", "");
  const std::string workspace = configurationPath ? configurationPath->homeDir : ".";

  // Everything is read before a link changes: a bad value keeps the old ones.
  Context link;
  const uint64_t threads =
      std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, kMaxDispatchers);
  link["dispatchers_count"] = whole(settings, "dispatchers_count", threads);
  link["url"] = host + server_post_event::kActivityPath;
  std::string token = text(settings, "authorize_token", "");
  if (token.empty()) token = text(settings, "token", "");
  link["token"] = token;
  link["resend_on_success_count"] =
      whole(settings, "resend_on_success_count", server_post_event::kDefaultResendOnSuccess);
  link["data_keeper_max_bytes"] =
      whole(settings, "data_keeper_max_bytes", server_post_event::kDefaultKeeperBytes);
  link["dump_folder"] = workspace + "/activities_dump";
  if (text(settings, "no_proxy_for_server", "no") == "no") {
    if (text(settings, "use_system_proxy", "yes") == "yes") {
      link["proxy"] = std::string("system");
    } else {
      link["proxy"] = settings.at("proxy").get<std::string>();
    }
  } else {
    link["proxy"] = std::string("noproxy");
  }
  if (settings.findMember("timeout")) {
    link["connection_timeout"] = whole(settings, "timeout", 30);
  }
  std::string caFile = text(settings, "ca_file", "");
  if (!caFile.empty() && configurationPath && std::filesystem::path(caFile).is_relative()) {
    caFile = (std::filesystem::path(configurationPath->configDir) / caFile).string();
  }
  link["ca_file"] = caFile;
  link["disable_ssl_verification"] = settings.get_as<bool>("disable_ssl_verification", false);

  auto attach = [this](Link& made, std::string (*extractor)(const Context&)) {
    made.setOnSendFunctor([this](Context& status) { handleOnSend(status); });
    made.setCustomSerializer([this](const Context& document) { return serializeAsBson(document); });
    made.setDataUuidExtractor([extractor](Context document) { return extractor(document); });
    made.setWarningSink([this](const std::string& line) { log(line, logging::warning); });
  };

  // A former link goes before its successor is made: the successor's spool
  // index must see every file the former one wrote. Both former links share
  // the one grace.
  const auto retireBy = std::chrono::steady_clock::now() + kSwitchGrace;
  bool abandoned = false;
  retire(activityLink, retireBy, abandoned);
  auto activities = std::make_shared<Link>(link);
  attach(*activities, &ServerPostEventHandlerImpl::getUuidOfProcess);
  install(activityLink, std::move(activities));
  activityLinkSettings = link;

  link["token"] = text(settings, "token", "");
  link["url"] = host + server_post_event::kEventPath;
  link["dump_folder"] = workspace + "/events_dump";
  retire(eventLink, retireBy, abandoned);
  if (abandoned) {
    log("the platform did not take the documents within " + std::to_string(kSwitchGrace.count()) +
            " ms of the settings change: " + takeAbandonedCount() +
            " abandoned, spooled for the new settings",
        logging::warning);
  }
  auto events = std::make_shared<Link>(link);
  attach(*events, &ServerPostEventHandlerImpl::getUuidOfEvent);
  install(eventLink, std::move(events));
  linkSetupFailed = false;
  log("End DevLink setup", logging::trace);
}

bool ServerPostEventHandlerImpl::onSettingsDiff(const Context& diff) {
  if (!activityLink || linkSetupFailed || !diff.isObject() || diff.size() != 1) return false;
  const Context* change = diff.findMember("authorize_token");
  if (!change) return false;
  const std::string token = change->get_as<std::string>("+", "");
  activityLink->updateSettings([&token](Context& settings) { settings["token"] = token; });
  log("Update DevLink token", logging::debug);
  return true;
}

// --- Posting ------------------------------------------------------------------------------

void ServerPostEventHandlerImpl::keep(std::deque<Context>& backlog, std::size_t& dropped,
                                      Context&& document, const char* kind) {
  if (backlog.size() >= kBacklogLimit) {
    backlog.pop_front();
    if (dropped % kBacklogDropLogStep == 0) {
      log(std::string("no platform link: the oldest waiting ") + kind + " dropped (" +
              std::to_string(dropped + 1) + " so far, at most " + std::to_string(kBacklogLimit) +
              " kept)",
          logging::warning);
    }
    ++dropped;
  }
  backlog.push_back(std::move(document));
}

void ServerPostEventHandlerImpl::handlePostBsonEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  std::shared_ptr<OnShutdownDumpHandler> shutdown =
      coordinator ? coordinator : OnShutdownDumpHandler::instance();
  if (!shutdown->dumpFlagWasRaised()) {
    publishDocument(task);
    return;
  }
  // Taken in before the stop, or made by processes that end with it: the
  // stop posts it within its grace or spools it, with the rest, in one
  // batch.
  deferSpoolCommits();
  publishDocument(task);
  if (shutdown->checkIfDumpHasEnded()) {
    log("Begin locking flush", logging::info);
    withinStopGrace([this] { flushLinks(); });
    shutdown->signalEndDump();
  }
}

void ServerPostEventHandlerImpl::keepAll(std::vector<Queue::Task>&& tasks) {
  for (Queue::Task& task : tasks) {
    if (task.type != QueueBaseTypes::SystemTypes::POST_BSON_EVENT) continue;
    try {
      publishDocument(task);
    } catch (const std::exception& e) {
      lostBySender.fetch_add(1);
      log(std::string("a document left at the stop could not be kept: ") + e.what(),
          logging::error);
    }
  }
}

void ServerPostEventHandlerImpl::publishDocument(Queue::Task& task) {
  const bool event = task.get_as<std::string>("data_type", "activity") == "event";
  std::shared_ptr<Link>& link = event ? eventLink : activityLink;
  std::deque<Context>& backlog = event ? eventsBacklog : activitiesBacklog;
  Context document;
  if (Context* data = task.findMember("data")) document = std::move(*data);
  if (!link) {
    keep(backlog, event ? eventsDropped : activitiesDropped, std::move(document),
         event ? "event" : "activity");
    return;
  }
  while (!backlog.empty()) {
    link->publish(backlog.front(), 0);
    backlog.pop_front();
  }
  if (printSentData || logSentData) {
    const std::string json = vud::data::JSONSerializer::serialize(document);
    if (printSentData) std::cout << json << std::endl;
    if (logSentData) log("Sent data: " + json, logging::info);
  }
  link->publish(document, 0);
}

void ServerPostEventHandlerImpl::flushLinks() {
  if (activityLink) activityLink->flush();
  if (eventLink) eventLink->flush();
}

namespace server_post_event {

// Runs `work`; when it has not ended by `deadline`, `late` runs on a thread
// of its own, to make it end.
void withinDeadline(std::chrono::steady_clock::time_point deadline,
                    const std::function<void()>& work, const std::function<void()>& late) {
  struct Watch {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  } watch;
  std::thread watchdog([&watch, &late, deadline] {
    std::unique_lock<std::mutex> lock(watch.mutex);
    if (watch.finished.wait_until(lock, deadline, [&watch] { return watch.done; })) return;
    late();
  });
  struct Finish {
    Watch& watch;
    std::thread& watchdog;
    ~Finish() {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.done = true;
      }
      watch.finished.notify_all();
      watchdog.join();
    }
  } finish{watch, watchdog};
  work();
}

}  // namespace server_post_event

void ServerPostEventHandlerImpl::withinStopGrace(const std::function<void()>& work, bool last) {
  // What is left to spool goes to the disk in one batch, not a commit each.
  deferSpoolCommits();
  const uint64_t unkeptBefore = unkeptDocuments();
  // The grace runs from the beginning of the agent's stop: the flushes of
  // the sender's own end come later.
  const std::shared_ptr<OnShutdownDumpHandler> shutdown =
      coordinator ? coordinator : OnShutdownDumpHandler::instance();
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kStopGrace;
  if (shutdown->dumpFlagWasRaised()) {
    deadline = std::min(deadline, shutdown->dumpFlagRaisedAt() + kStopGrace);
  }
  server_post_event::withinDeadline(deadline, work, [this] { abandonLinks(); });
  // Told once the flushes have spooled them all; a second stop after an
  // abandonment counts what came since.
  uint64_t unkept = unkeptDocuments() - unkeptBefore;
  if (last) unkept += activitiesBacklog.size() + eventsBacklog.size();
  std::string line;
  if (abandonedPosts.load() > 0) {
    line = "the platform did not take the documents within " + std::to_string(kStopGrace.count()) +
           " ms of the stop: " + takeAbandonedCount() + " abandoned, spooled for the next run";
  }
  if (unkept > 0) {
    line += (line.empty() ? "the stop could not keep " : "; could not keep ") +
            std::to_string(unkept) + (unkept == 1 ? " document" : " documents") +
            " for the next run";
  }
  if (!line.empty()) log(line, logging::warning);
}

uint64_t ServerPostEventHandlerImpl::unkeptDocuments() {
  std::lock_guard<std::mutex> lock(linksMutex);
  uint64_t count = lostBySender.load();
  if (activityLink) count += activityLink->unkeptCount();
  if (eventLink) count += eventLink->unkeptCount();
  return count;
}

void ServerPostEventHandlerImpl::deferSpoolCommits() {
  std::lock_guard<std::mutex> lock(linksMutex);
  linksDeferCommits = true;
  if (activityLink) activityLink->deferSpoolCommits();
  if (eventLink) eventLink->deferSpoolCommits();
}

void ServerPostEventHandlerImpl::retire(std::shared_ptr<Link>& link,
                                        std::chrono::steady_clock::time_point deadline,
                                        bool& abandoned) {
  if (!link) return;
  const std::shared_ptr<Link> former = link;
  bool late = false;
  server_post_event::withinDeadline(
      deadline, [&former] { former->flush(); },
      [&former, &late] {
        late = true;
        former->abandon("transfer abandoned: the settings changed");
      });
  abandoned = abandoned || late;
  std::lock_guard<std::mutex> lock(linksMutex);
  lostBySender.fetch_add(former->unkeptCount());
  link.reset();
}

std::string ServerPostEventHandlerImpl::takeAbandonedCount() {
  return server_post_event::posts(abandonedPosts.exchange(0));
}

void ServerPostEventHandlerImpl::install(std::shared_ptr<Link>& slot, std::shared_ptr<Link> made) {
  std::lock_guard<std::mutex> lock(linksMutex);
  if (linksAbandoned) made->abandon();
  if (linksDeferCommits) made->deferSpoolCommits();
  slot = std::move(made);
}

void ServerPostEventHandlerImpl::abandonLinks() {
  std::lock_guard<std::mutex> lock(linksMutex);
  linksAbandoned = true;
  if (activityLink) activityLink->abandon();
  if (eventLink) eventLink->abandon();
}

// --- Link callbacks -------------------------------------------------------------------------

void ServerPostEventHandlerImpl::handleOnSend(Context& status) {
  // Before the worker sees a document of the stop: the dispatchers may have
  // many queued ones to spool, each a disk commit otherwise.
  const std::shared_ptr<OnShutdownDumpHandler> shutdown =
      coordinator ? coordinator : OnShutdownDumpHandler::instance();
  if (shutdown->dumpFlagWasRaised()) deferSpoolCommits();
  // A post the agent abandoned is no answer of the platform: it is counted
  // (also when the queue has gone at the stop) and told with the abandonment.
  const Context* abandoned = status.findMember("abandoned");
  const bool chosen = abandoned != nullptr && abandoned->is<bool>() && abandoned->as<bool>();
  if (chosen) abandonedPosts.fetch_add(1);
  std::shared_ptr<Queue> live = queue.lock();
  if (!live) return;
  const uint32_t code = status.at("curl_response_code").get<uint32_t>();
  const std::string message = status.at("curl_response_msg").get<std::string>();
  if (traceSendingStatuses.load()) {
    log("::handleOnSend " + vud::data::JSONSerializer::serialize(status), logging::trace);
  }
  Queue::Task update;
  update.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  update["last_sending_status"] = std::pair<unsigned int, std::string>(code, message);
  live->addTask(std::move(update), Queue::DispatchModes::SYNCHRONOUS);
  if (!chosen) {
    tellOutcome(static_cast<int32_t>(code), message, status.at("raw_data_len").get<uint64_t>());
  }
}

void ServerPostEventHandlerImpl::tellOutcome(int32_t code, const std::string& message,
                                             uint64_t bytes) const {
  using server_post_event::fates;
  using server_post_event::posts;
  // Only what the platform did not take is a failure: 100 to 399 count as
  // delivered.
  const vud::edge::SendOutcome outcome = vud::edge::sendOutcome(code);
  std::string line;
  auto severity = logging::error;
  std::string shown;
  std::string withdrawn;
  {
    std::lock_guard<std::mutex> lock(failures.mutex);
    if (outcome == vud::edge::SendOutcome::kDelivered) {
      if (failures.failed == 0) return;
      line = "the platform takes posts again, after " + posts(failures.failed) + " failed";
      const std::string since = fates(failures.spooled, failures.refused, failures.local);
      if (!since.empty()) line += " (since the last report: " + since + ")";
      severity = logging::info;
      withdrawn = failures.shown;
      // The next outage is told at once again.
      failures.paced = vud::utils::PacedReport();
      failures.failed = failures.spooled = failures.refused = failures.local = 0;
      failures.shown.clear();
    } else {
      ++failures.failed;
      if (code == -1) {
        ++failures.local;
      } else if (outcome == vud::edge::SendOutcome::kSpool) {
        ++failures.spooled;
      } else {
        ++failures.refused;
      }
      const uint64_t fresh = failures.paced.due(failures.failed, std::chrono::steady_clock::now(),
                                                kFailureReportPeriod);
      if (fresh == 0) return;
      const std::string last = std::to_string(static_cast<uint32_t>(code)) + " (" + message + ")";
      const std::string fate = fates(failures.spooled, failures.refused, failures.local);
      if (failures.failed == 1) {
        line = "Bad response from platform: " + last +
               ". Raw data length: " + std::to_string(bytes) + "; " + fate;
      } else {
        line = "Bad response from platform: " + posts(fresh) + " failed since the last report (" +
               fate + "), the last: " + last + "; " + posts(failures.failed) +
               " failed since the platform last took one";
        severity = logging::warning;
      }
      failures.spooled = failures.refused = failures.local = 0;
      failures.shown = "Platform sender: " + line;
      shown = failures.shown;
    }
  }
  log(line, severity);
  if (!shown.empty()) Queue::publishStatusMessage(queue, shown);
  if (!withdrawn.empty()) Queue::withdrawStatusMessage(queue, withdrawn);
}

std::vector<unsigned char> ServerPostEventHandlerImpl::serializeAsBson(
    const Context& document) const {
  return vud::data::context::v2::BSONSerializer::serialize(
      document, "IMAGE", fileFormat, "__force_no_compression", "", jpegQuality);
}

std::string ServerPostEventHandlerImpl::getUuidOfEvent(const Context& document) {
  if (!document.isObject()) return "";
  return document.get_as<std::string>("id", "");
}

std::string ServerPostEventHandlerImpl::getUuidOfProcess(const Context& document) {
  if (!document.isObject()) return "";
  const Context* list = document.findMember("processes");
  if (!list || !list->isArray()) return "";
  if (list->size() == 0) return "empty";
  const Context& first = (*list)[0L];
  if (!first.isObject()) return "";
  return first.get_as<std::string>("id", "");
}
