// ServerPostEventHandler: the standing handler that delivers platform
// documents (POST_BSON_EVENT tasks of the platform projection) to the
// platform server through two platform links: activities to
// host + "/rest-api/v1/post-event/", events ("data_type" "event") to
// host + "/event-service/event".
//
// Settings: "static_configuration"/"platform":
//   {"host": "https://platform:8443", "authorize_token": "...", "token": "...",
//    "dispatchers_count": 2, "timeout": 30, "ca_file": "platform-ca.pem",
//    "disable_ssl_verification": false, "no_proxy_for_server": "no",
//    "use_system_proxy": "yes", "proxy": "http://proxy:3128",
//    "file_format": ".jpg", "jpeg_quality": 80, "is_standalone": false,
//    "trace_sending_statuses": false, "print_sent_data": false, "log_sent_data": false}
// Without the member the handler leaves the queue at its first settings.
// Documents that arrive before a link exists wait in a capped backlog per
// type; new settings wait at most kSwitchGrace for the former links (what
// they have not posted by then goes to the spool, for the new ones); every
// send result becomes the agent's last sending status, every eviction of a
// spool a WARNING. A setup that fails is done again at the
// next settings fetch.
//
// A post the platform does not take is an ERROR and the status's last
// error at once; while it stays away, one line at most every
// kFailureReportPeriod counts the failed posts and what became of them, and
// one line tells when it takes posts again.
//
// The stop keeps every document the sender took in: those still in its
// inbox, and those that come once the shutdown dump flag is raised, go to
// the links; what the platform has not taken within kStopGrace goes to the
// spool, written in one batch (ExtensibleDevLink::deferSpoolCommits). What
// cannot be kept is counted in the stop's warning.
//
// Created by the shell at start-up and owned by the queue; the task handlers
// run on the worker thread, the send-status callback on the links'
// dispatcher threads.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "vud/utils/paced_report.h"

class ConfigurationPath;
class Logger;
class OnShutdownDumpHandler;

namespace vud::edge {
template <typename T>
class ExtensibleDevLink;
}  // namespace vud::edge

class ServerPostEventHandlerImpl;

class ServerPostEventHandler : public HandWrittenHandlerFront<ServerPostEventHandlerImpl> {
 public:
  ServerPostEventHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                         std::shared_ptr<ConfigurationPath>& paths);
  // Stops the worker, hands the documents left in its inbox to the links,
  // then flushes both (sent or spooled).
  ~ServerPostEventHandler() override;

  // For tests; touch it only while the worker is not running.
  ServerPostEventHandlerImpl& implementation() { return *impl; }
};

class ServerPostEventHandlerImpl : public HandWrittenHandlerCore {
 public:
  using Link = vud::edge::ExtensibleDevLink<Context>;
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  // Documents kept per backlog while no link exists; the oldest goes first.
  static constexpr std::size_t kBacklogLimit = 1000;
  // After the first dropped document, every this many drops is logged.
  static constexpr std::size_t kBacklogDropLogStep = 100;
  // Dispatcher threads per link at most; the default is the hardware
  // threads up to this.
  static constexpr uint64_t kMaxDispatchers = 64;
  // How long after the agent's stop began (the shutdown coordinator's flag;
  // without it, from the flush) its flushes may wait for the platform; then
  // the links are abandoned and what is left goes to the spool for the next
  // run.
  static constexpr std::chrono::milliseconds kStopGrace{1000};
  // How long new settings wait for the former links to post what they
  // hold; then those are abandoned and what is left goes to the spool, which
  // the new links read.
  static constexpr std::chrono::milliseconds kSwitchGrace{1000};
  // Documents waiting in the inbox at most; the oldest go first. The links
  // keep theirs in memory within ExtensibleDevLink::kWaitingLimit, the rest
  // on disk.
  static constexpr std::size_t kWaitingDocuments = 1000;
  // After the first failed post, failures are told at most once in this.
  static constexpr std::chrono::seconds kFailureReportPeriod{60};

  ServerPostEventHandlerImpl(std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
                             std::weak_ptr<Queue> queue);
  // Ends the links first: their dispatcher threads call back into this.
  ~ServerPostEventHandlerImpl() override;

  void handleSettingFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void handlePostBsonEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void setupNewDevLink(const Context& settings);
  // True when it applied the change itself (an "authorize_token" alone).
  bool onSettingsDiff(const Context& diff);
  // On a dispatcher thread. Once the stop has begun, what the links spool
  // goes in its batch.
  void handleOnSend(Context& status);
  // The failure report's part of a send result that is no abandonment.
  void tellOutcome(int32_t code, const std::string& message, uint64_t bytes) const;
  std::vector<unsigned char> serializeAsBson(const Context& document) const;
  static std::string getUuidOfEvent(const Context& document);
  static std::string getUuidOfProcess(const Context& document);
  // lockingFlush of every dispatcher of both links.
  void flushLinks();
  // Runs `work` (the flushes of a stop) with the links' spool commits
  // deferred; once kStopGrace has passed, the links are abandoned
  // (ExtensibleDevLink::abandon) so that it ends without waiting for the
  // platform. Abandoned links stay so, and links made after are abandoned at
  // once. The warning counts what was abandoned and what could not be kept;
  // with `last`, the documents still waiting for a link count among the
  // latter.
  void withinStopGrace(const std::function<void()>& work, bool last = false);
  // Publishes the documents of POST_BSON_EVENT tasks, as the worker does.
  void keepAll(std::vector<Queue::Task>&& tasks);
  // Documents the links could not keep, so far.
  uint64_t unkeptDocuments();
  // Lets a former link go once it has posted what it holds, or at
  // `deadline`, when it is abandoned (`abandoned` set) and the rest goes to
  // the spool.
  void retire(std::shared_ptr<Link>& link, std::chrono::steady_clock::time_point deadline,
              bool& abandoned);
  // "<n> post(s)" abandoned since the last call, counted from zero again.
  std::string takeAbandonedCount();
  // Makes `made` the link in `slot`, abandoned when the stop has abandoned
  // the others.
  void install(std::shared_ptr<Link>& slot, std::shared_ptr<Link> made);
  void abandonLinks();

  std::deque<Context> activitiesBacklog;
  std::deque<Context> eventsBacklog;
  std::size_t activitiesDropped = 0;
  std::size_t eventsDropped = 0;
  std::shared_ptr<Link> activityLink;
  // What the activity link was last made from (the event link differs in
  // "url", "token" and "dump_folder").
  Context activityLinkSettings;
  std::shared_ptr<Link> eventLink;
  // The last setupNewDevLink threw (a spool folder that could not be made):
  // the next settings fetch sets the links up again.
  bool linkSetupFailed = false;
  bool printSentData = false;
  bool logSentData = false;
  std::atomic<bool> traceSendingStatuses{false};
  // Posts the links reported abandoned (their dispatcher threads count).
  mutable std::atomic<uint64_t> abandonedPosts{0};
  // Documents the sender itself could not keep, and those the links it let
  // go could not.
  std::atomic<uint64_t> lostBySender{0};
  std::atomic<bool> isStandalone{false};
  // The shutdown coordinator asked before each post; empty: the process's
  // own (tests give one of their own).
  std::shared_ptr<OnShutdownDumpHandler> coordinator;
  std::string fileFormat = ".png";
  uint8_t jpegQuality = 100;
  // Guards the two link pointers against the stop's watchdog; the worker
  // alone changes them.
  std::mutex linksMutex;
  bool linksAbandoned = false;
  bool linksDeferCommits = false;

  // Posts the platform did not take since it last took one; the link's
  // dispatcher threads report them.
  struct FailureReport {
    std::mutex mutex;
    vud::utils::PacedReport paced;
    uint64_t failed = 0;
    // Since the last line: spooled, refused (and so dropped), failed in the
    // agent itself (code -1).
    uint64_t spooled = 0;
    uint64_t refused = 0;
    uint64_t local = 0;
    // The status's last error while the platform fails.
    std::string shown;
  };
  mutable FailureReport failures;

 private:
  void keep(std::deque<Context>& backlog, std::size_t& dropped, Context&& document,
            const char* kind);
  void publishDocument(Queue::Task& task);
  void deferSpoolCommits();
};
