#include "http/frontend_handler.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "http/http_redirection_module.h"
#include "http/lantrix_http_server.h"
#include "instances_logger.h"
#include "logger.h"
#include "pipeline/functors_linkage_handler.h"
#include "pipeline/node_settings_slicer.h"
#include "qjson_functions.h"
#include "queue/internal_task_package_handler.h"
#include "queue/queue_base_types.h"
#include "queue/queue_module_task_manager.h"
#include "queue/settings_data.h"
#include "settings/reconfiguration_handler.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"

namespace frontend_handler {

namespace types = QueueBaseTypes::SystemTypes;
using Context = vud::data::context::v2::Context;

constexpr auto kUptimePeriod = std::chrono::milliseconds(250);
constexpr uint16_t kServerThreads = 2;
constexpr const char* kProductName = "TALO Agent";

std::string configurationLink(int port) {
  return "http://localhost:" + std::to_string(port) + "/configuration";
}

vud::data::ContextPath settingsPath() {
  return vud::data::ContextPath() / vud::data::ContextPath::StringEntry("static_configuration") /
         vud::data::ContextPath::StringEntry("frontend");
}

// The port that the settings the agent starts with ask for: the member
// "frontend"/"http_server_port" of the document "static_configuration" in
// the workspace's configuration folder, read as a settings broadcast reads
// it. The default when the document or the member is missing or cannot be
// used; a link is left to the first broadcast, which sees it resolved.
int startUpPort(
    const ConfigurationPath* paths,
    const std::function<void(const std::string&, boost::log::trivial::severity_level)>& log) {
  const int fallback = FrontendHandler::kDefaultPort;
  if (paths == nullptr) return fallback;
  const std::string text =
      QJsonFunctions::getFileContents(paths->configDir + "/static_configuration.json");
  Context document;
  try {
    document = vud::data::JSONSerializer::deserialize(text);
  } catch (const std::exception&) {
    // The settings store reports the broken document itself.
    return fallback;
  }
  const Context* frontend = document.isObject() ? document.findMember("frontend") : nullptr;
  const Context* member = frontend != nullptr && frontend->isObject()
                              ? frontend->findMember("http_server_port")
                              : nullptr;
  if (member == nullptr || member->isObject()) return fallback;
  long long port = -1;
  try {
    port = member->get_as<long long>();
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    log("static_configuration/frontend/http_server_port: expected a whole number 0-65535, got " +
            vud::data::JSONSerializer::serialize(*member) + "; the frontend starts on port " +
            std::to_string(fallback),
        boost::log::trivial::warning);
    return fallback;
  }
  return static_cast<int>(port);
}

}  // namespace frontend_handler

class FrontendHandlerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using Handler = std::function<void(Queue::Task&, std::shared_ptr<Queue>&)>;

  FrontendHandlerImpl(Queue::Task::__TaskTypeCollection&& types, std::shared_ptr<Logger>& logger,
                      std::shared_ptr<ConfigurationPath>& paths, std::weak_ptr<Queue> queue);

  void log(const std::string& message, boost::log::trivial::severity_level severity) const {
    if (logger) logger->log("*FrontendHandlerImpl* " + message, severity);
  }

  void makeServer(int requestedPort, bool restarted);
  void handleFrontendStatusUpdateEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleSettingsFetchEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleCameraStatusUpdateEvent(Queue::Task& task);
  void handlePreviwUpdateEvent(Queue::Task& task);
  void handleCameraDropEvent(Queue::Task& task);
  void updateHandlerTaskTypes(std::vector<std::string> types);
  void timeTrackingThreadFunc();

  std::shared_ptr<http_server::LantrixHttpServer> currentServer() const {
    std::lock_guard<std::mutex> lock(timeMutex);
    return server;
  }

  std::atomic<bool> drawFlag{false};
  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  mutable std::mutex timeMutex;
  std::thread timeTrackingThread;
  std::condition_variable timeCondition;
  bool typesChanged = false;
  std::atomic<bool> running{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  FunctorsLinkageHandler linkage;
  NodeSettingsSlicer slicer;
  std::vector<std::string> dynamicTypes;
  std::map<std::string, Handler> handlers;
  std::weak_ptr<Queue> queue;
  Queue::SettingsData settings;
  std::chrono::steady_clock::time_point lastUpdate = std::chrono::steady_clock::time_point::min();
  std::atomic<int> port{FrontendHandler::kDefaultPort};
  // The port the server was last asked for (worker thread only).
  int requestedPort = FrontendHandler::kDefaultPort;
  MissingSettingsNotice frontendNotice;
  MissingSettingsNotice previewNotice;
  // Replaced by the worker thread, read by the uptime thread: under timeMutex.
  std::shared_ptr<http_server::LantrixHttpServer> server;
};

FrontendHandlerImpl::FrontendHandlerImpl(Queue::Task::__TaskTypeCollection&& types,
                                         std::shared_ptr<Logger>& logger,
                                         std::shared_ptr<ConfigurationPath>& paths,
                                         std::weak_ptr<Queue> queue)
    : acceptedTaskTypes(std::move(types)),
      logger(logger),
      paths(paths),
      inbox([this](const std::string& message, boost::log::trivial::severity_level severity) {
        log(message, severity);
      }),
      linkage([this](std::string&& message, boost::log::trivial::severity_level severity) {
        log(message, severity);
      }),
      slicer(frontend_handler::settingsPath()),
      queue(std::move(queue)) {
  namespace types_ = QueueBaseTypes::SystemTypes;
  handlers[types_::FRONTEND_STATUS_UPDATE_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>& q) {
    handleFrontendStatusUpdateEvent(t, q);
  };
  handlers[types_::SETTINGS_FETCH_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>& q) {
    handleSettingsFetchEvent(t, q);
  };
  handlers[types_::CAMERA_STATUS_UPDATE_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>&) {
    handleCameraStatusUpdateEvent(t);
  };
  handlers[types_::PREVIEW_UPDATE_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>&) {
    handlePreviwUpdateEvent(t);
  };
  handlers[types_::CAMERA_DROP_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>&) {
    handleCameraDropEvent(t);
  };
  handlers[types_::FRAMES_DROPPED_EVENT] = [this](Queue::Task& t, std::shared_ptr<Queue>&) {
    currentServer()->setFramesDropped(t);
  };
  // Each node's newest total of a camera is all that matters.
  inbox.addTaskPackageHandler(types_::FRAMES_DROPPED_EVENT,
                              std::make_shared<TaskUpdater_ITPH>([](const Queue::Task& task) {
                                return task.at("stream_uuid").as<std::string>() + '\n' +
                                       task.at("node").as<std::string>();
                              }));
  for (const std::string* type : {&types_::CAMERA_STATUS_UPDATE_EVENT, &types_::CAMERA_DROP_EVENT,
                                  &types_::PREVIEW_UPDATE_EVENT}) {
    inbox.addTaskPackageHandler(*type, TaskUpdater_ITPH::makeDistinctStreamUpdater());
  }

  // On the configured port from the start, so that the link printed below
  // stays right once the settings arrive.
  makeServer(frontend_handler::startUpPort(
                 this->paths.get(),
                 [this](const std::string& message, boost::log::trivial::severity_level severity) {
                   log(message, severity);
                 }),
             false);
  std::cout << frontend_handler::kProductName << " is running.\n\n"
            << "To configure " << frontend_handler::kProductName
            << ", please copy the link below into your browser:\n"
            << frontend_handler::configurationLink(port.load()) << "\n\n";
  if (this->paths) {
    const std::string missing =
        http_server::LantrixHttpServer::editorPageMissing(this->paths->htmlRequestDir);
    if (!missing.empty()) std::cout << missing << "\n";
  }
  std::cout << std::flush;
  if (this->paths && this->paths->databaseKind == "local" && this->logger) {
    this->logger->log("*FrontendHandlerImpl* local database is used, but not implemented.",
                      boost::log::trivial::trace);
  }
}

void FrontendHandlerImpl::makeServer(int requestedPort, bool restarted) {
  bool hadServer = false;
  int code = 0;
  std::string message;
  std::vector<vud::data::context::v2::Context> cameras;
  {
    std::lock_guard<std::mutex> lock(timeMutex);
    if (server) {
      server->getLantrixStatus(code, message);
      cameras = server->cameraStatusTasks();
      hadServer = true;
    }
  }
  // The old server goes before the new one is made, so that its port is
  // free again.
  std::shared_ptr<http_server::LantrixHttpServer> old;
  {
    std::lock_guard<std::mutex> lock(timeMutex);
    old = std::move(server);
  }
  old.reset();

  this->requestedPort = requestedPort;
  auto made = std::make_shared<http_server::LantrixHttpServer>(queue, logger, paths,
                                                  frontend_handler::kServerThreads,
                                                  static_cast<uint16_t>(requestedPort));
  made->addStatusCallback();
  made->addConfigContentCallback();
  made->addStaticCallback();
  made->addResetStreamCallback();
  made->addResetAllStreamsCallback();
  made->addPreviewImageCallback();
  made->addRawPreviewImageCallback();
  made->addPersonInfoCallback();
  made->addEditConfigContentCallback();
  made->addRestoreDefaultsCallback();
  made->addXExternalProcess();
  made->addRedirectToHostCallback();
  made->addAboutCallback();
  made->addRawBodiesCallback();
  made->addMultistreamBodiesCallback();
  made->addViewImageCallback();
  made->addTimeTrackingCallback();
  made->addGetDefaultConfigsCallback();
  made->addRawFrameImageCallback();
  made->addModulesInfoCallback();
  made->addPresetActivationCallback();
  made->start();
  made->waitForStarted();
  port.store(made->port());
  if (hadServer) {
    made->setLantrixStatus(static_cast<http_server::LantrixHttpServer::LantrixStatus>(code), message);
    for (const auto& camera : cameras) made->addCameraStatusData(camera);
  }
  {
    std::lock_guard<std::mutex> lock(timeMutex);
    server = std::move(made);
  }
  if (restarted) {
    std::cout << frontend_handler::kProductName << "'s frontend restarted at\n"
              << frontend_handler::configurationLink(port.load()) << "\n\n"
              << std::flush;
  }
  if (logger) {
    logger->log("*FrontendHandlerImpl* frontend port: " + std::to_string(port.load()),
                boost::log::trivial::info);
  }
}

void FrontendHandlerImpl::handleFrontendStatusUpdateEvent(Queue::Task& task,
                                                          std::shared_ptr<Queue>&) {
  const std::shared_ptr<http_server::LantrixHttpServer> current = currentServer();
  const bool hasCode = task.contains("status_code");
  const bool hasMessage = task.contains("status_msg");
  // A query, answered after the status it may carry is set.
  const bool query = task.contains("status_promise") && task.contains("check");
  if (hasCode && task.contains("unless_set")) {
    current->setLantrixStatusUnlessSet(
        task.at("status_code").get<http_server::LantrixHttpServer::LantrixStatus>());
  } else if (hasCode) {
    const auto code = task.at("status_code").get<http_server::LantrixHttpServer::LantrixStatus>();
    current->setLantrixStatus(code,
                              hasMessage ? task.at("status_msg").get_as<std::string>() : "");
  } else if (hasMessage) {
    current->setLantrixStatus(task.at("status_msg").get_as<std::string>());
  } else if (task.contains("status_msg_withdrawn")) {
    current->withdrawLantrixStatus(task.at("status_msg_withdrawn").get_as<std::string>());
  } else if (task.contains("last_sending_status")) {
    current->setLastRequestData(
        task.at("last_sending_status").get<std::pair<unsigned int, std::string>>());
  } else if (query) {
    // Answered below, and nothing else it carries is applied.
  } else if (task.contains("face_recognition_status")) {
    current->setFaceRecognitionStatus(task.at("face_recognition_status"));
  } else if (task.contains("local_database_status")) {
    current->setDatabaseStatus(task.at("local_database_status").get<http_server::LocalDatabaseStatus>());
  }
  if (query) {
    int code = 0;
    std::string message;
    current->getLantrixStatus(code, message);
    task.at("status_promise")
        .as<std::shared_ptr<std::promise<std::pair<int, std::string>>>>()
        ->set_value({code, message});
  }
}

void FrontendHandlerImpl::handleSettingsFetchEvent(Queue::Task& task,
                                                   std::shared_ptr<Queue>& locked) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point taskTime = task.at("last_update").as<Clock::time_point>();
  const Clock::time_point previous = lastUpdate;
  SettingsSliceResult slice = complexSettingsSlicingWithDiffCheck(
      task, slicer, lastUpdate, linkage, inbox,
      [this](std::vector<std::string>&& types) { updateHandlerTaskTypes(std::move(types)); });
  if (slice.skip && !(previous < taskTime)) return;

  Queue::SettingsData record = task.at("settings").as<Queue::SettingsData>();

  // A missing part means its default, said once.
  if (frontendNotice.firstMiss(slice.missing)) {
    log("\"static_configuration\"/\"frontend\" is missing from the settings: the frontend "
        "serves on port " + std::to_string(FrontendHandler::kDefaultPort) + " or a free one",
        boost::log::trivial::warning);
  }
  // A port that is no whole number 0-65535 must not become another one: the
  // running server stays, the rest of the broadcast still applies.
  long long requested = FrontendHandler::kDefaultPort;
  std::string portError;
  if (const Context* member = slice.slicedSettings.isObject()
                                  ? slice.slicedSettings.findMember("http_server_port")
                                  : nullptr) {
    double value = -1;
    try {
      value = member->get_as<double>();
    } catch (const std::exception&) {
      // Not a number: refused below.
    }
    const bool whole = value >= 0 && value <= 65535 && value == std::floor(value);
    requested = whole ? static_cast<long long>(value) : -1;
    if (!whole) {
      for (const std::string& problem : settings_checks::allProblems(
               "static_configuration", record.rendered->at("static_configuration"),
               std::string())) {
        if (problem.find("/http_server_port:") != std::string::npos) portError = problem;
      }
      if (portError.empty()) {
        portError = "static_configuration/frontend/http_server_port: expected a whole number "
                    "0–65535";
      }
      portError += "; the frontend stays at port " + std::to_string(port.load());
    }
  }
  // The server moves when the configured port changes, not whenever it
  // differs from the bound one: a taken port would move it at every
  // broadcast.
  if (portError.empty() && requested != requestedPort) {
    makeServer(static_cast<int>(requested), true);
    const int bound = port.load();
    if (bound != requested) {
      const vud::data::ContextPath path = slicer.getConfigPath();
      bool recorded = false;
      ReconfigurationHandler::updateSettings(
          locked,
          [&path, bound, &recorded](Context& tree) {
            recorded = path.exists(tree);
            if (recorded) path[tree]["http_server_port"] = bound;
          },
          [&record](Context& answer) {
            record = answer.at("new_settings").as<Queue::SettingsData>();
          },
          UpdateSettingsTaskOptions().withForceNoRestart(true).withTaskAcceptedPromise(false));
      // The settings now name the bound port: no move back at the next one.
      if (recorded) requestedPort = bound;
    }
  }

  settings = record;
  const std::shared_ptr<http_server::LantrixHttpServer> current = currentServer();
  current->updateSseConfig(*record.rendered);
  // Previews are off unless the settings ask for them.
  const Context* statics = record.rendered->findMember("static_configuration");
  const Context* preview = statics != nullptr ? statics->findMember("preview") : nullptr;
  const Context* draw = preview != nullptr ? preview->findMember("draw_flag") : nullptr;
  if (previewNotice.firstMiss(draw == nullptr)) {
    log("\"static_configuration\"/\"preview\"/\"draw_flag\" is missing from the settings: "
        "previews are off",
        boost::log::trivial::warning);
  }
  drawFlag.store(draw != nullptr && draw->is<std::string>() && draw->as<std::string>() != "no");
  current->setDrawFlag(drawFlag.load());
  current->setRedirectionWait(HttpRedirectionModule::answerWaitMs(*record.rendered));
  // A stored port that does not fit (posted ones are checked) is no
  // worker failure: the user's document is to blame, and the server runs.
  if (!portError.empty()) log(portError, boost::log::trivial::warning);
}

void FrontendHandlerImpl::handleCameraStatusUpdateEvent(Queue::Task& task) {
  currentServer()->addCameraStatusData(task);
}

void FrontendHandlerImpl::handleCameraDropEvent(Queue::Task& task) {
  currentServer()->dropColorStreamData(task);
}

void FrontendHandlerImpl::handlePreviwUpdateEvent(Queue::Task& task) {
  const std::string uuid = task.at("stream_uuid").get<std::string>();
  (void)task.at("preview").as<cv::Mat>();
  currentServer()->updatePreview(task, uuid);
}

void FrontendHandlerImpl::updateHandlerTaskTypes(std::vector<std::string> types) {
  for (const std::string& type : dynamicTypes) acceptedTaskTypes.remove(type);
  for (const std::string& type : types) acceptedTaskTypes.add(type);
  dynamicTypes = std::move(types);
  typesChanged = true;
}

void FrontendHandlerImpl::timeTrackingThreadFunc() {
  while (running.load()) {
    try {
      std::shared_ptr<http_server::LantrixHttpServer> current;
      {
        std::unique_lock<std::mutex> lock(timeMutex);
        timeCondition.wait_for(lock, frontend_handler::kUptimePeriod);
        if (!running.load()) break;
        current = server;
      }
      if (current) {
        current->updateTimeTracking(static_cast<unsigned long>(millisecondsFrom(STATIC_INIT_TIMESTAMP)));
      }
    } catch (const std::exception& e) {
      log(std::string("FrontendHandler::timeTrackingThreadFun exception: ") + e.what(),
          boost::log::trivial::error);
    }
  }
}

// --- FrontendHandler -------------------------------------------------------------

FrontendHandler::FrontendHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                                 std::shared_ptr<ConfigurationPath>& paths)
    : QueueWorkerBase(queue, "FrontendHandler") {
  namespace types = QueueBaseTypes::SystemTypes;
  Queue::Task::__TaskTypeCollection accepted{
      types::SETTINGS_FETCH_EVENT, types::FRONTEND_STATUS_UPDATE_EVENT,
      types::CAMERA_STATUS_UPDATE_EVENT, types::PREVIEW_UPDATE_EVENT, types::CAMERA_DROP_EVENT,
      types::FRAMES_DROPPED_EVENT};
  impl = std::make_shared<FrontendHandlerImpl>(std::move(accepted), logger, paths, queue);
  this->logger = logger;
  log("FrontendHandler", boost::log::trivial::trace);
}

FrontendHandler::~FrontendHandler() {
  log("~FrontendHandler begin", boost::log::trivial::trace);
  {
    std::lock_guard<std::mutex> lock(impl->timeMutex);
    impl->running.store(false);
    impl->timeCondition.notify_all();
  }
  impl->inbox.setDisabledState();
  for (std::thread* thread : {&impl->workerThread, &impl->timeTrackingThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      // The worker let the last reference go itself; it returns at once.
      thread->detach();
    } else {
      thread->join();
    }
  }
  {
    std::shared_ptr<http_server::LantrixHttpServer> old;
    {
      std::lock_guard<std::mutex> lock(impl->timeMutex);
      old = std::move(impl->server);
    }
  }
  log("~FrontendHandler end", boost::log::trivial::trace);
}

void FrontendHandler::start() {
  impl->running.store(true, std::memory_order_release);
  impl->workerThread = std::thread([this] { workerThreadFunc(); });
  impl->timeTrackingThread = std::thread([impl = impl] { impl->timeTrackingThreadFunc(); });
}

void FrontendHandler::pushTask(const Queue::Task& task) { impl->inbox.pushNewTask(task); }
void FrontendHandler::pushTask(Queue::Task&& task) { impl->inbox.pushNewTask(std::move(task)); }

const Queue::Task::__TaskTypeCollection& FrontendHandler::getAcceptedTaskTypes() const {
  return impl->acceptedTaskTypes;
}

bool FrontendHandler::getFilterResult(const Queue::Task& task) {
  return impl->inbox.getFilterResult(task);
}

void FrontendHandler::workerThreadFunc() {
  while (impl->running.load()) {
    try {
      Queue::Task task;
      {
        auto sleeping = makeSleepingMarker(instanceData);
        task = impl->inbox.getTask();
      }
      if (!impl->running.load()) break;
      if (std::shared_ptr<Queue> locked = impl->queue.lock()) {
        auto handler = impl->handlers.find(task.type);
        if (handler != impl->handlers.end()) {
          handler->second(task, locked);
        } else {
          impl->linkage.tryCallLinkedFunctorByDynamicTask(task, locked);
        }
      }
      if (impl->typesChanged) {
        std::shared_ptr<Queue> locked = impl->queue.lock();
        if (!locked) throw std::bad_weak_ptr();
        locked->updateWorkerSubscriptions(shared_from_this());
        impl->typesChanged = false;
      }
    } catch (const std::exception& e) {
      log(std::string("workerThreadFunc exception: ") + e.what(), boost::log::trivial::fatal);
      try {
        Queue::publishErrorEvent(impl->queue, e.what());
      } catch (...) {
        // Logged above; the loop goes on.
      }
    }
  }
  impl->inbox.setDisabledState();
}

std::shared_ptr<http_server::LantrixHttpServer> FrontendHandler::server() const {
  return impl->currentServer();
}

int FrontendHandler::port() const { return impl->port.load(); }

void FrontendHandler::log(const std::string& message,
                          boost::log::trivial::severity_level severity) const {
  if (logger) logger->log("*FrontendHandler* " + message, severity);
}
