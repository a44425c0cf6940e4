#include "shell/QLantrix.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <opencv2/core/utility.hpp>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "delivery/mqtt_handler.h"
#include "delivery/server_post_event_handler.h"
#include "delivery/webhooks_handler.h"
#include "face/ruzode_service_handler.h"
#include "face/videoworker_callbacks_handler.h"
#include "filesystem_utils.h"
#include "http/frontend_handler.h"
#include "http/http_redirection_module.h"
#include "logger.h"
#include "on_shutdown_dump_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline/preset_activation_manager.h"
#include "preview/preview_data.h"
#include "preview/preview_handler.h"
#include "preview/trace_handler.h"
#include "qjson_functions.h"
#include "queue/queue.h"
#include "settings/error_message_handler.h"
#include "settings/reconfiguration_handler.h"
#include "shell/agent_status.h"
#include "shell/stop_signal_watcher.h"
#include "vud/data/context_path.h"
#include "vud/data/context_path_serializer.h"
#include "vud/data/json_serializer.h"

#ifndef LANTRIX_BUILD_VERSION
#define LANTRIX_BUILD_VERSION "agent-v0"
#endif

namespace {
std::mutex weakTaskQueueMutex;
std::weak_ptr<Queue> weakTaskQueueHandle;
}  // namespace

std::weak_ptr<Queue> weakTaskQueue() {
  std::lock_guard<std::mutex> lock(weakTaskQueueMutex);
  return weakTaskQueueHandle;
}

void setWeakTaskQueue(std::weak_ptr<Queue> queue) {
  std::lock_guard<std::mutex> lock(weakTaskQueueMutex);
  weakTaskQueueHandle = std::move(queue);
}

std::atomic<bool> QLantrix::main_shutdown{false};
int QLantrix::_exitCode = 0;

const char* const QLantrix::kSoftwareVersion = LANTRIX_BUILD_VERSION;

const char* const QLantrix::kCommandLineKeys =
    "{ working_dir             | -- | path to working directory }"
    "{ is_service              | no | 'yes' to run as service (preview disabled) }"
    "{ stream                  | -- | filename to open }"
    "{ stime                   | -- | start timestamp in msec for videofile processing }"
    "{ with_unicode_check      | no | 'yes' to run unicode compliance test }"
    "{ ctxp_test               | -- | }";

namespace qlantrix {

using Context = vud::data::context::v2::Context;
namespace logging = boost::log::trivial;

// Sleeps the whole time even when a signal interrupts the sleep.
void sleepNanoseconds(long nanoseconds) {
  timespec request{0, nanoseconds};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

constexpr std::chrono::nanoseconds kPollPeriod{999'999'999};
constexpr long kLoopSleepNs = 33'000'000;
// How long the end waits at most for the frontend to take the stopped
// status; it goes on as soon as the frontend has.
constexpr std::chrono::milliseconds kEndPause{333};
// How long the end waits at most for the queue to hand out what was
// published before it; it goes on as soon as that is done.
constexpr std::chrono::milliseconds kHandOutWait{5000};
// How long the stop waits for the video workers before the service goes.
constexpr std::chrono::milliseconds kWorkerReleaseWait{10000};

}  // namespace qlantrix

QLantrix::QLantrix(int argc_, char** argv_, QObject* parent)
    : QObject(parent), argc(argc_), argv(argv_) {}

QLantrix::~QLantrix() {
  log("~QLantrix", boost::log::trivial::trace);
  log("exit code " + std::to_string(_exitCode), boost::log::trivial::trace);
  if (stopSignals) stopSignals->stop();
  logger.reset();
}

void QLantrix::ignoreStopSignalsFromNowOn() {
  if (stopSignals) stopSignals->stop(StopSignalWatcher::Then::ignore);
}

void QLantrix::log(const std::string& message, boost::log::trivial::severity_level severity) const {
  if (logger) logger->log("*QLantrix* " + message, severity);
}

void QLantrix::setLogger(std::shared_ptr<Logger> log) { logger = std::move(log); }

void QLantrix::finish(int exitCode) {
  _exitCode = exitCode;
  emit finished();
}

// --- Shutdown ---------------------------------------------------------------------------

void QLantrix::resetStreams() {
  std::shared_ptr<Queue> queue = weakTaskQueue().lock();
  if (!queue) return;
  Queue::Task reset;
  reset.type = QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT;
  const bool stopping = OnShutdownDumpHandler::instance()->dumpFlagWasRaised();
  reset["terminate_all"] = stopping;
  // The video-worker nodes release their workers for good.
  reset["agent_stop"] = stopping;
  reset["global_timestamp"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  queue->addUnskippableTask(std::move(reset));
}

void QLantrix::shutdownLockingShedule() {
  std::shared_ptr<OnShutdownDumpHandler> coordinator = OnShutdownDumpHandler::instance();
  coordinator->raiseShutdownDumpFlag();
  // Told before anything is let go: nodes whose settings come from now on
  // make nothing the stop takes down.
  if (std::shared_ptr<Queue> queue = weakTaskQueue().lock()) queue->beginStop();
  resetStreams();
  // The engine's video workers are made from the recognition service: it
  // goes only after them.
  const bool released =
      VideoworkerCallbacksHandler::waitForReleasedWorkers(qlantrix::kWorkerReleaseWait);
  if (std::shared_ptr<Queue> queue = weakTaskQueue().lock()) {
    if (!released) {
      queue->log("the stop drops the recognition service while " +
                     std::to_string(VideoworkerCallbacksHandler::heldWorkers()) +
                     " video worker(s) are still held",
                 qlantrix::logging::warning);
    }
    Queue::Task drop;
    drop.type = QueueBaseTypes::SystemTypes::DROP_RUZODE_SERVICE_EVENT;
    queue->addUnskippableTask(std::move(drop));
  }
  if (std::shared_ptr<Queue> queue = weakTaskQueue().lock()) {
    Queue::Task stop;
    stop.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
    stop["status_code"] = agent_status::STOPPED;
    queue->addUnskippableTask(std::move(stop));
  }
  coordinator->lockUntilDump();
}

void QLantrix::onStopSignal(int signal) {
  // A second Ctrl-C, or a supervisor repeating its SIGTERM, changes
  // nothing: the stop that began ends the loop.
  if (!OnShutdownDumpHandler::instance()->raiseShutdownDumpFlag()) return;
  if (OnShutdownDumpHandler::instance()->verbose()) {
    std::cout << (signal == SIGTERM ? "SIGTERM LOCK" : "SIGINT LOCK") << std::endl;
  }
  shutdownLockingShedule();
  main_shutdown = true;
}

// --- run --------------------------------------------------------------------------------

void QLantrix::run() {
  main_shutdown = false;
  // Made before anything else can ask for it: its creation is not guarded.
  // An earlier run in this process left its shutdown flags raised.
  OnShutdownDumpHandler::instance()->beginRun();
  // The signal only wakes the watcher's thread; the schedule runs there.
  stopSignals = std::make_unique<StopSignalWatcher>();
  stopSignals->start(&QLantrix::onStopSignal);
  // Each camera's road runs on threads of its own already; OpenCV's worker
  // threads would only add their hand-offs and their spinning to every
  // resize. OPENCV_FOR_THREADS_NUM, when set, still decides.
  if (std::getenv("OPENCV_FOR_THREADS_NUM") == nullptr) cv::setNumThreads(1);

  std::string homeDir;
  std::string engineLibrary;
  std::string engineConfig;
  std::string stream;
  std::string stime;
  std::string runParamsError;
  std::shared_ptr<ConfigurationPath> paths;
  std::unique_ptr<QueueLifespanControler> owner;

  // Nothing may leave a slot that the event loop calls: a failure before the
  // handlers exist ends the run with a message and exit code 1.
  try {
    cv::CommandLineParser parser(argc, argv, kCommandLineKeys);

    // Context-path test mode: print the written form of one path; no log,
    // no workspace.
    const std::string pathText = parser.get<std::string>("ctxp_test");
    if (pathText != "--") {
      const auto tokens = vud::data::ContextPathSerializer::tokenize(pathText);
      const vud::data::ContextPath path =
          vud::data::ContextPathSerializer::buildPath(tokens.begin(), tokens.end(), false, 0);
      std::cout << path.stringify() << std::endl;
      finish(0);
      return;
    }

    // Resolved once: a link re-pointed while the agent runs must not take
    // its writes to another workspace.
    homeDir = utils::filesystem::resolveWorkspace(parser.get<std::string>("working_dir"));
    serviceMode = parser.get<std::string>("is_service") == "yes";
    const bool unicodeCheck = parser.get<std::string>("with_unicode_check") == "yes";
    stream = parser.get<std::string>("stream");
    stime = parser.get<std::string>("stime");

    if (unicodeCheck) {
      std::string probe =
          (boost::filesystem::path(homeDir) / "config" / "run_params.json").string();
      openFileExperiment(probe);
    }

    utils::filesystem::lockAgentWorkspace(homeDir);
    if (!utils::filesystem::checkWorkspaceReadWriteRights(
            homeDir, utils::filesystem::workspaceEntriesInUse(homeDir))) {
      finish(254);
      return;
    }

    if (homeDir.empty()) {
      homeDir = "./";
      engineLibrary = "../lib/rozurezrec.so";
      engineConfig = "../conf/facerec";
    } else {
      const boost::filesystem::path program = boost::filesystem::absolute(argv[0]);
      engineLibrary = program.parent_path().string() + "/lib/rozurezrec.so";
      engineConfig = homeDir + "/conf/facerec";
    }

    paths = std::make_shared<ConfigurationPath>(homeDir);

    qlantrix::Context runParams;
    try {
      runParams = vud::data::JSONSerializer::deserialize(
          QJsonFunctions::getFileContents(paths->runParamsFile));
    } catch (const std::exception& e) {
      runParamsError = std::string("*QLantrix* cannot get json: run_params") + e.what();
      std::clog << runParamsError << std::endl;
      runParams = qlantrix::Context();
    }
    paths->setDatabasePaths(runParams.isObject() ? runParams.get_as("run_params", "VUD")
                                                 : std::string("VUD"));

    logger = std::make_shared<Logger>(paths->logParamsFile, paths->logDir);
    logger->log("", boost::log::trivial::info);
    log("Running TALO Agent.", boost::log::trivial::info);
    log(std::string("Software version: ") + kSoftwareVersion, boost::log::trivial::info);
    // Before any trace node: the workspace is locked, so no write of this
    // agent's is under way.
    if (const int unfinished = trace_files::removeUnfinishedTraceFiles(homeDir); unfinished > 0) {
      log("removed " + std::to_string(unfinished) +
              " unfinished trace files that a hard stop left in 'traces'",
          boost::log::trivial::info);
    }

    owner = std::make_unique<QueueLifespanControler>(std::make_shared<Queue>(logger, 1));
    setWeakTaskQueue(owner->getWeakQueuePtr());
    // A stop signal that came before the queue's handle was set found no
    // queue to tell.
    if (OnShutdownDumpHandler::instance()->dumpFlagWasRaised()) {
      owner->getQueueReference()->beginStop();
    }
    // The local API answers from here on; routes whose workers come later
    // say so until startAgent() has added them.
    owner->getQueueReference()->beginStartUp();

    // Standing handler 1, the frontend handler: the owner of the local HTTP
    // server, which answers the status queries from here on.
    owner->getQueueReference()->addWorker(
        std::make_shared<FrontendHandler>(weakTaskQueue(), logger, paths));
    if (!runParamsError.empty()) {
      agent_status::updateFrontendStatus(weakTaskQueue(), boost::none, runParamsError);
    }
  } catch (const std::exception& e) {
    std::cerr << "*QLantrix* " << e.what() << std::endl;
    owner.reset();
    finish(1);
    return;
  }

  auto preview = std::make_shared<PreviewData>();
  const int exitCode = serve(
      std::move(owner),
      [&] { startAgent(paths, engineLibrary, engineConfig, stream, stime, preview); }, preview);
  finish(exitCode);
}

void QLantrix::startAgent(const std::shared_ptr<ConfigurationPath>& pathsIn,
                          const std::string& engineLibrary, const std::string& engineConfig,
                          const std::string& stream, const std::string& stime,
                          const std::shared_ptr<PreviewData>& preview) {
  std::shared_ptr<ConfigurationPath> paths = pathsIn;
  log("home directory: " + paths->homeDir, boost::log::trivial::debug);
  log("config directory: " + engineConfig, boost::log::trivial::debug);

  qlantrix::Context overrides;
  overrides["facerec_path"] = engineLibrary;
  if (stream != "--") {
    overrides["legacy_benchmark"]["stream"] = stream;
    overrides["legacy_benchmark"]["stime"] = stime;
  }

  auto add = [](std::shared_ptr<QueueWorkerBase> handler) {
    std::shared_ptr<Queue> q = weakTaskQueue().lock();
    if (!q) throw std::runtime_error("Task queue is not valid");
    q->addWorker(std::move(handler));
  };

  // The standing handlers, in their fixed order; adding one starts it.
  //  1 FrontendHandler           (added before, with the queue)
  //  2 ReconfigurationHandler    settings store, given the overrides
  auto store = std::make_shared<ReconfigurationHandler>(weakTaskQueue(), logger, paths, overrides);
  add(store);
  //  3 HttpRedirectionModule     host redirection
  add(std::make_shared<HttpRedirectionModule>(weakTaskQueue(), logger, paths));
  //  4 ErrorMessageHandler       error sink
  add(std::make_shared<ErrorMessageHandler>(weakTaskQueue(), logger, paths));
  //  5 ServerPostEventHandler    platform event sender
  add(std::make_shared<ServerPostEventHandler>(weakTaskQueue(), logger, paths));
  //  6 WebhooksHandler           webhooks sender
  add(std::make_shared<WebhooksHandler>(weakTaskQueue(), logger, paths));
  //  7 MqttHandler               MQTT sender
  add(std::make_shared<MqttHandler>(weakTaskQueue(), logger, paths));
  //  8 addRuzodeServiceHandler   recognition service (adds itself)
  addRuzodeServiceHandler(weakTaskQueue(), logger, paths, engineLibrary);
  //  9 PresetActivationManager
  add(std::make_shared<PresetActivationManager>(weakTaskQueue(), logger, paths));
  // 10 PreviewHandler            given `preview`
  add(std::make_shared<PreviewHandler>(weakTaskQueue(), logger, paths, preview));

  registerDynamicModules(paths);
  // A kind unknown now stays unknown: posted pipelines naming one are
  // refused. The stored ones were compiled before, the spawner reports them.
  store->refuseUnknownNodeKinds([](const std::string& kind) {
    return static_cast<bool>(ModuleRegistry::getInstance().getCreateFunction(kind));
  });
  addNodeSpawnerHandler(weakTaskQueue(), logger, paths);
}

// --- Main loop and the orderly end ----------------------------------------------------

int QLantrix::serve(std::unique_ptr<QueueLifespanControler> owner,
                    const std::function<void()>& startUp, std::shared_ptr<PreviewData> preview) {
  setWeakTaskQueue(owner->getWeakQueuePtr());
  fatalError = false;
  bool startUpDone = false;
  int exitCode = 0;
  try {
    startUp();
    owner->getQueueReference()->endStartUp();
    agent_status::publishStartUpEnded(weakTaskQueue());
    startUpDone = true;
    exitCode = endInStatus(mainLoop(preview));
  } catch (const std::exception& e) {
    exitCode = handleFailure(e.what(), startUpDone);
  }
  preview.reset();
  // What the stop published reaches its handlers before the queue goes.
  if (owner->getQueueReference()) owner->getQueueReference()->awaitHandOut(qlantrix::kHandOutWait);
  owner.reset();
  if (fatalError) exitCode = 199;
  return exitCode;
}

int QLantrix::mainLoop(const std::shared_ptr<PreviewData>& previewIn) {
  std::shared_ptr<PreviewData> preview = previewIn;
  const auto leave = [] { return main_shutdown.load(); };
  const auto logFn = [this](const std::string& message, qlantrix::logging::severity_level level) {
    log(message, level);
  };
  int status = agent_status::RUNNING;
  std::chrono::steady_clock::time_point lastPoll{};
  while (!main_shutdown) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPoll > qlantrix::kPollPeriod) {
      try {
        agent_status::readErrorStatus(weakTaskQueue(), leave, logFn);
      } catch (const char* fatal) {
        fatalError = true;
        log(std::string("Fatal exception catched: '") + fatal + "'", qlantrix::logging::fatal);
        break;
      } catch (const std::exception& e) {
        log(std::string("Exception catched: '") + e.what() + "'", qlantrix::logging::error);
      }
      // Empty when a stop signal ended the wait: the loop ends with the old copy.
      if (auto answer = agent_status::getFrontendStatus(weakTaskQueue(), leave, logFn)) {
        status = answer->first;
      }
      switch (status) {
        case agent_status::WAITING:
          log("LantrixHttpServer::WAITING state: terminating", qlantrix::logging::debug);
          [[fallthrough]];
        case agent_status::STOPPED:
        case agent_status::FAILED:
          // A stop signal's schedule may be under way: it ends the loop
          // when it is done, before which the queue must stay.
          if (!OnShutdownDumpHandler::instance()->raiseShutdownDumpFlag()) break;
          if (OnShutdownDumpHandler::instance()->verbose())
            std::cout << "SHUTDOWN LOCK" << std::endl;
          shutdownLockingShedule();
          main_shutdown = true;
          break;
        case agent_status::RUNNING:
          break;
        default:
          throw std::runtime_error("Invalid agent status!");
      }
      lastPoll = now;
    }
    if (status == agent_status::RUNNING && drawOpenCvPreview(*this, preview)) continue;
    qlantrix::sleepNanoseconds(qlantrix::kLoopSleepNs);
  }
  if (main_shutdown) log("main_shutdown", qlantrix::logging::trace);
  log("shutdown", qlantrix::logging::info);
  return status;
}

int QLantrix::endInStatus(int status) {
  switch (status) {
    case agent_status::STOPPED:
      return 0;
    case agent_status::FAILED:
      return 255;
    case agent_status::WAITING:
    case agent_status::RUNNING:
      if (fatalError) return 199;
      // The frontend shows the agent stopped before the process goes.
      agent_status::setFrontendStatusAndWait(weakTaskQueue(), agent_status::STOPPED,
                                             qlantrix::kEndPause);
      return 0;
    default:
      throw std::runtime_error("Invalid agent status!");
  }
}

int QLantrix::handleFailure(const std::string& what, bool startUpDone) {
  const std::string message = "QLantrix exception catched: '" + what + "'";
  try {
    agent_status::updateFrontendStatus(weakTaskQueue(), boost::none, message);
  } catch (const std::exception&) {
    // The queue is gone; the log and the exit code tell.
  }
  log(message, qlantrix::logging::fatal);

  if (!startUpDone) {
    // A start-up that did not finish is a failure, whatever the status:
    // the agent stops in order and says so in its exit code.
    std::cerr << "*QLantrix* " << message << std::endl;
    try {
      agent_status::setFrontendStatusAndWait(weakTaskQueue(), agent_status::STOPPED,
                                             qlantrix::kEndPause);
    } catch (const std::exception&) {
    }
    fatalError = true;
    return 199;
  }
  if (fatalError) return 199;

  std::optional<std::pair<int, std::string>> answer;
  try {
    answer = agent_status::getFrontendStatus(
        weakTaskQueue(), [] { return main_shutdown.load(); },
        [this](const std::string& text, qlantrix::logging::severity_level level) {
          log(text, level);
        });
  } catch (const std::exception&) {
    fatalError = true;
    return 199;
  }
  // Without an answer (a stop signal ended the wait) the agent ends as running.
  const int status = answer ? answer->first : static_cast<int>(agent_status::RUNNING);
  if (status == agent_status::WAITING || status == agent_status::RUNNING) {
    try {
      agent_status::setFrontendStatusAndWait(weakTaskQueue(), agent_status::STOPPED,
                                             qlantrix::kEndPause);
    } catch (const std::exception&) {
    }
    return 0;
  }
  return status == agent_status::FAILED ? 255 : 0;
}
