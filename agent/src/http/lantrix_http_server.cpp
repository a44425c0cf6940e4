/*
 * Serves the agent's local HTTP interface from a table that ties paths and methods to handlers,
 * whose rows are switched on in groups by name. Apart from rows meant for the loop thread, a
 * request moves from that thread into one of two lanes, and a worker of the lane runs the handler
 * and lets the answer go. Handlers that need another part of the agent put a task with a promise
 * on the queue and wait for it, while event streams run on threads of their own and are fed
 * through a registry of subscribers. The status data is split into groups with a mutex for each,
 * and streams are told to render it again. On destruction waiting requests are dropped first, then
 * streams end, workers are joined, and the loop stops last.
 */
#include "http/lantrix_http_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMimeDatabase>
#include <QMimeType>
#include <QSize>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "Camera/usb_camera_manager.h"
#include "agent_helpers.h"
#include "configuration_path.h"
#include "filesystem_utils.h"
#include "http/folder_file.h"
#include "logger.h"
#include "quoted_name.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue/settings_request.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"
#include "vud/inference/accelerator_probe.h"
#include "vud/utils/answer_limit.h"
#include "vud/utils/base64.h"

namespace http_server {

namespace logging = boost::log::trivial;

// These are the members a camera's entry takes over from a status task. addCameraStatusData
// compares and copies them by this list, and getSourcesJson reads them back by the same names.
const std::array<const char*, 4> cameraStatusFields = {
    "camera_status", "camera_status_msg", "camera_type", "__positional_camera_index"};

// The route table holds pointers to these strings. Some are used in handlers as well:
// viewImageName cuts off as many characters as _viewImagesPath has, and postedSettings puts
// _configCallbackPath into its refusals, so a changed path stays consistent there.
const std::string LantrixHttpServer::_statusCallbackPath = "/status";
const std::string LantrixHttpServer::_ongoingStatusCallbackPath = "/ongoing_status";
const std::string LantrixHttpServer::_sseStatusCallbackPath = "/status/sse";
const std::string LantrixHttpServer::_configCallbackPath = "/config";
const std::string LantrixHttpServer::_getDefaultConfigsPath = "/config/default";
const std::string LantrixHttpServer::_sseConfigStreamCallbackPath = "/config/sse";
const std::string LantrixHttpServer::_editConfigCallbackPath = "/configuration";
const std::string LantrixHttpServer::_restoreDefaultsCallbackPath = "/restore_defaults";
const std::string LantrixHttpServer::_aboutCallbackPath = "/about";
const std::string LantrixHttpServer::_resetStreamCallbackPath = "/reset_stream";
const std::string LantrixHttpServer::_resetAllStreamsCallbackPath = "/reset_all_streams";
const std::string LantrixHttpServer::_staticCallbackPath = "/static";
const std::string LantrixHttpServer::_rawPreviewImageCallbackPath = "/preview_image";
const std::string LantrixHttpServer::_previewImageCallbackPath = "/preview_image/sse";
const std::string LantrixHttpServer::_rawFrameCallbackPath = "/raw_frame";
const std::string LantrixHttpServer::_personInfoCallbackPath = "/storage/person_info";
const std::string LantrixHttpServer::_beginExternalProcessPath = "/external_process/begin";
const std::string LantrixHttpServer::_endExternalProcessPath = "/external_process/end";
const std::string LantrixHttpServer::_terminateAllExternalProcessesPath =
    "/external_process/terminate_all";
const std::string LantrixHttpServer::_redirectToHostCallbackPath = "/redirect";
const std::string LantrixHttpServer::_rawBodiesCallbackPath = "/raw_bodies";
const std::string LantrixHttpServer::_multistreamBodiesCallbackPath = "/multistream_bodies";
const std::string LantrixHttpServer::_viewImagesPath = "/view_image";
const std::string LantrixHttpServer::_sseTimeTrackingCallbackPath = "/time_tracking/sse";
const std::string LantrixHttpServer::_modulesInfoCallbackPath = "/modules_info";
const std::string LantrixHttpServer::_presetActivationCallbackPath = "/preset_activation";

// The bodies are filled in as the routes are built; a row without one stays
// unregistered rather than answering with a stand-in.
const std::vector<LantrixHttpServer::RouteRow>& LantrixHttpServer::routeTable() {
  using S = LantrixHttpServer;
  // Handlers that touch files or wait for the store to write them run in a lane of their own, so a
  // slow disk does not use up the workers of the other routes.
  constexpr Runner kDisk = Runner::diskWorkers;
  // The first column is the group that registerRows looks for, followed by path, the rest of the
  // expression, method, a name, the handler and the lane. A rest of "$" ends the path, so the row
  // for /config does not also catch /config/default. The view-image rows demand a slash after the
  // path and take everything up to the next white space. The two body routes share one handler and
  // differ in the task type they pass to it.
  static const std::vector<RouteRow> table = {
      {"addStatusCallback", &S::_statusCallbackPath, "$", "GET", "getLantrixStatusCallbackWrap", &S::getLantrixStatusCallback},
      {"addStatusCallback", &S::_statusCallbackPath, "$", "POST", "setLantrixStatusCallbackWrap", &S::setLantrixStatusCallback},
      {"addStatusCallback", &S::_ongoingStatusCallbackPath, "$", "GET", "ongoingStatusCallbackWrap", &S::ongoingStatusCallback},
      {"addStatusCallback", &S::_sseStatusCallbackPath, "$", "GET", "sseStatusCallbackWrap", &S::sseStatusCallback},
      {"addStatusCallback", &S::_sseConfigStreamCallbackPath, "$", "GET", "sseConfigStreamCallbackWrap", &S::sseConfigStreamCallback},
      {"addConfigContentCallback", &S::_configCallbackPath, "$", "GET", "getConfigCallbackWrap", &S::getConfigCallback},
      {"addConfigContentCallback", &S::_configCallbackPath, "$", "POST", "putConfigCallbackWrap", &S::putConfigCallback, kDisk},
      {"addStaticCallback", &S::_staticCallbackPath, ".*", "GET", "staticCallbackWrap", &S::staticCallbackWrap, Runner::loopThread},
      {"addResetStreamCallback", &S::_resetStreamCallbackPath, "$", "POST", "resetStreamCallbackWrap", &S::resetStreamCallback},
      {"addResetAllStreamsCallback", &S::_resetAllStreamsCallbackPath, "$", "POST", "resetAllStreamsCallbackWrap", &S::resetAllStreamsCallback},
      {"addPreviewImageCallback", &S::_previewImageCallbackPath, "(\\/.*)?$", "GET", "previewImageCallbackWrap", &S::previewImageCallback},
      {"addRawPreviewImageCallback", &S::_rawPreviewImageCallbackPath, "$", "POST", "rawPreviewImageCallbackWrap", &S::rawPreviewImageCallback},
      {"addPersonInfoCallback", &S::_personInfoCallbackPath, "$", "POST", "personInfoCallbackWrap", &S::personInfoCallback},
      {"addEditConfigContentCallback", &S::_editConfigCallbackPath, "(\\/[\\/.\\w+]*)?$", "GET", "getEditConfigCallbackWrap", &S::getEditConfigCallback, kDisk},
      {"addRestoreDefaultsCallback", &S::_restoreDefaultsCallbackPath, "$", "POST", "putRestoreDefaultsCallbackWrap", &S::putRestoreDefaultsCallback, kDisk},
      {"addXExternalProcess", &S::_beginExternalProcessPath, "$", "POST", "beginExternalProcessWrap", &S::beginExternalProcess},
      {"addXExternalProcess", &S::_endExternalProcessPath, "$", "POST", "endExternalProcessWrap", &S::endExternalProcess},
      {"addXExternalProcess", &S::_terminateAllExternalProcessesPath, "$", "POST", "terminateAllExternalProcessesWrap", &S::terminateAllExternalProcesses},
      {"addRedirectToHostCallback", &S::_redirectToHostCallbackPath, "(\\/\\S*)$", "POST", "redirectToHostCallbackWrap", &S::redirectToHostCallback},
      {"addRedirectToHostCallback", &S::_redirectToHostCallbackPath, "(\\/\\S*)$", "GET", "redirectToHostCallbackWrap", &S::redirectToHostCallback},
      {"addAboutCallback", &S::_aboutCallbackPath, "$", "GET", "aboutCallbackWrap", &S::aboutCallback},
      {"addRawBodiesCallback", &S::_rawBodiesCallbackPath, "$", "GET", "rawBodiesCallbackWrap", [](S& s, ResponsePtr r, RequestPtr q) { s.simpleGetRequestCallback(std::move(r), std::move(q), QueueBaseTypes::SystemTypes::RAW_BODY_DETECTIONS_REQUEST_EVENT); }},
      {"addMultistreamBodiesCallback", &S::_multistreamBodiesCallbackPath, "$", "GET", "multistreamBodiesCallbackWrap", [](S& s, ResponsePtr r, RequestPtr q) { s.simpleGetRequestCallback(std::move(r), std::move(q), QueueBaseTypes::SystemTypes::MULTISTREAM_BODY_DETECTIONS_REQUEST_EVENT); }},
      {"addViewImageCallback", &S::_viewImagesPath, "(\\/\\S*)$", "GET", "getViewImageCallbackWrap", &S::getViewImageCallback, kDisk},
      {"addViewImageCallback", &S::_viewImagesPath, "(\\/\\S*)$", "POST", "postViewImageCallbackWrap", &S::postViewImageCallback, kDisk},
      {"addViewImageCallback", &S::_viewImagesPath, "(\\/\\S*)$", "DELETE", "deleteViewImageCallbackWrap", &S::deleteViewImageCallback, kDisk},
      {"addTimeTrackingCallback", &S::_sseTimeTrackingCallbackPath, "$", "GET", "sseTimeTrackingCallbackWrap", &S::sseTimeTrackingCallback},
      {"addGetDefaultConfigsCallback", &S::_getDefaultConfigsPath, "$", "GET", "getDefaultConfigsCallbackWrap", &S::getDefaultConfigsCallback},
      {"addRawFrameImageCallback", &S::_rawFrameCallbackPath, "$", "GET", "rawFrameCallbackWrap", &S::rawFrameCallback},
      {"addModulesInfoCallback", &S::_modulesInfoCallbackPath, "$", "GET", "modulesInfoCallbackWrap", &S::modulesInfoCallback},
      {"addPresetActivationCallback", &S::_presetActivationCallbackPath, "\\/([^/]+)\\/([^/]+)$", "POST", "presetActivationCallbackWrap", &S::presetActivationCallback},
      {"addPresetActivationCallback", &S::_presetActivationCallbackPath, "$", "GET", "presetActivationStateCallbackWrap", &S::presetActivationStateCallback},
  };
  return table;
}

std::string LantrixHttpServer::routeExpression(const RouteRow& row) {
  // The leading sign ties the expression to the start of the path. For /config with the rest "$"
  // the result is ^/config$.
  return "^" + *row.path + row.suffix;
}

// --- SseSubscribersManager ----------------------------------------------------

void LantrixHttpServer::SseSubscribersManager::setCallbacks(AddCallback add, RemoveCallback rem) {
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  onAdd = std::move(add);
  onRemove = std::move(rem);
}

// Adds a subscriber under a key and a name and returns the handle that remove() needs. Handles are
// counted over the whole registry, so several subscribers with the same key and name can be told
// apart.
uint64_t LantrixHttpServer::SseSubscribersManager::insert(const std::string& key,
                                                          const std::string& name,
                                                          Subscriber subscriber) {
  AddCallback callback;
  uint64_t handle = 0;
  {
    boost::unique_lock<boost::shared_mutex> lock(mutex);
    handle = nextHandle++;
    registry[key][name].emplace_back(handle, std::move(subscriber));
    // The callback is copied under the lock and called after it. The lock is not recursive, so a
    // callback that came back to this registry, for instance through a queue task that triggers an
    // update, would otherwise block on itself.
    callback = onAdd;
  }
  if (callback) callback(key, name);
  return handle;
}

void LantrixHttpServer::SseSubscribersManager::remove(const std::string& key,
                                                      const std::string& name, uint64_t handle) {
  // An unknown key or name ends the call quietly, without a callback. With a known pair the
  // callback runs and is told whether the list is now empty. The emptied list itself stays in the
  // registry, where it counts as zero subscribers.
  RemoveCallback callback;
  bool nowEmpty = false;
  // The subscriber (and the slot it holds) goes after the lock is released.
  std::list<std::pair<uint64_t, Subscriber>> removed;
  {
    boost::unique_lock<boost::shared_mutex> lock(mutex);
    auto byKey = registry.find(key);
    if (byKey == registry.end()) return;
    auto byName = byKey->second.find(name);
    if (byName == byKey->second.end()) return;
    auto& list = byName->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == handle) {
        // Splicing moves the node into the outer list without copying or destroying the
        // subscriber, so whatever its destructor does happens after the lock is gone.
        removed.splice(removed.end(), list, it);
        break;
      }
    }
    nowEmpty = list.empty();
    callback = onRemove;
  }
  if (callback) callback(key, name, nowEmpty);
}

// Hands an empty value to the subscribers, which wakes stream threads waiting for data so that
// they look at their stop flag. It runs under the exclusive lock, so a subscriber must not add or
// remove entries from inside this call.
void LantrixHttpServer::SseSubscribersManager::forceDummyUpdateAll() {
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  for (auto& byKey : registry) {
    for (auto& byName : byKey.second) {
      for (auto& entry : byName.second) entry.second(boost::any());
    }
  }
}

std::size_t LantrixHttpServer::SseSubscribersManager::subscriberCount(
    const std::string& key, const std::string& name) const {
  boost::shared_lock<boost::shared_mutex> lock(mutex);
  auto byKey = registry.find(key);
  if (byKey == registry.end()) return 0;
  auto byName = byKey->second.find(name);
  // Both a name that was never used and a list that has been emptied count as zero.
  return byName == byKey->second.end() ? 0 : byName->second.size();
}

// --- Construction and destruction ----------------------------------------------

LantrixHttpServer::LantrixHttpServer(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                                     std::shared_ptr<ConfigurationPath> paths, uint16_t threads,
                                     uint16_t port)
    : HttpServerInterface(port, threads),
      queue(std::move(queue)),
      logger(std::move(logger)),
      paths(std::move(paths)) {
  log("LantrixHttpServer", logging::trace);
  // The limits are set before the first worker starts and are read later under tasksMutex.
  lane.maxWaiting = kMaxWaitingRequests;
  diskLane.maxWaiting = kMaxWaitingDiskRequests;
  // The workers may start before the rest of the constructor has run: the lanes are empty, and
  // they sleep until a registered route or addTask puts something in.
  for (uint16_t i = 0; i < threads; ++i) {
    workers.emplace_back([this] { HTTPTasksThreadFunc(lane); });
  }
  // The number of disk workers is fixed and does not follow the threads argument, so that even a
  // server with few threads keeps the two kinds of work apart.
  for (std::size_t i = 0; i < kDiskWorkers; ++i) {
    workers.emplace_back([this] { HTTPTasksThreadFunc(diskLane); });
  }
  usbCameras = std::make_shared<USBCameraManager>(QSize(0, 0), QSize(10000, 10000));
  // A camera plugged in or removed changes the list in the status document, so the open status
  // streams are told at once.
  usbCameras->setOnChangeFoundCallback([this] { updateSseStatus(); });
  // The registry reports comings and goings of subscribers. The callbacks act on preview streams
  // alone, where they switch the drawing of a camera's preview on and off.
  sseSubscribers.setCallbacks(
      [this](const std::string& key, const std::string& name) { onAddSseSubscriber(key, name); },
      [this](const std::string& key, const std::string& name, bool nowEmpty) {
        onRemoveSseSubscriber(key, name, nowEmpty);
      });
}

LantrixHttpServer::~LantrixHttpServer() {
  log("~LantrixHttpServer begin", logging::trace);
  // An exception must not leave a destructor, so a failure to announce the stop is logged and the
  // shutdown goes on.
  try {
    {
      std::lock_guard<std::mutex> lock(statusMutex);
      // The status is set directly instead of through setLantrixStatus, which would keep a status
      // of FAILED. Streams therefore get to see STOP even after a failure.
      status = STOP;
      updateSseStatus();
    }
    log("force update sse status", logging::trace);
  } catch (const std::exception& e) {
    log(std::string("~LantrixHttpServer: ") + e.what(), logging::error);
  }
  // There are two flags because there are two owners: this one is read by workers and handlers,
  // the other belongs to the shared state that stream threads hold for themselves.
  stopped.store(true);
  streamThreads->stopped.store(true);
  // Queued requests are dropped now, not when a busy worker comes back.
  closeUnanswered(takeAllTasks());

  stopRelays();
  log("Parallel requests lock", logging::trace);
  // Jobs started by handlers may still use the server, so they are waited for before anything they
  // could need is taken down.
  waitParallelRequests();
  log("Parallel requests clear", logging::trace);

  log("SSE previews: lock", logging::trace);
  // Streams waiting for their next value would notice the flag only at the next heartbeat. The
  // empty update wakes them now.
  sseSubscribers.forceDummyUpdateAll();
  log("SSE previews: wake", logging::trace);
  {
    std::unique_lock<std::mutex> lock(streamThreads->mutex);
    // A client that stopped reading holds its stream in a send that never
    // completes; its connection is closed once no send has gone out for
    // kStreamDrain, while the others still get their last event.
    for (const std::weak_ptr<Response>& listed : streamThreads->responses) {
      if (const ResponsePtr response = listed.lock()) response->setContentTimeout(kStreamDrain);
    }
    // Returns when the last stream has counted itself out. Up to then streams may still call into
    // the server, which is why this stands before the joins and the end of the loop.
    streamThreads->waitForNone(lock);
    log("SSE previews: join", logging::trace);
  }

  log("Tasks lock", logging::trace);
  {
    // The stop flag was set without this mutex. A worker may have tested it just before and not
    // yet be asleep, and a signal in that gap would be lost. Taking the mutex first means that the
    // worker is either waiting and gets the signal, or has yet to test the flag and sees it set.
    std::lock_guard<std::mutex> lock(tasksMutex);
    lane.condition.notify_all();
    diskLane.condition.notify_all();
    log("Tasks wake", logging::trace);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  log("Tasks join", logging::trace);

  // The loop is stopped last because it does the sending: the final events of the streams and the
  // answers of the workers joined above go out through it.
  stop();
  // The watcher's callback must not reach a server that is going.
  usbCameras->setOnChangeFoundCallback([] {});
  log("~LantrixHttpServer end", logging::trace);
}

void LantrixHttpServer::log(const std::string& message, logging::severity_level severity) const {
  // A server without a logger works the same and stays silent.
  if (logger) logger->log("*LantrixHttpServer* " + message, severity);
}

// --- Route table --------------------------------------------------------------

void LantrixHttpServer::registerRows(const char* registration) {
  // Registers the rows whose first column equals the given name. A name that matches no row
  // registers nothing and reports nothing, so the spelling must agree with the table.
  for (const RouteRow& row : routeTable()) {
    if (std::string(row.registration) != registration || !row.body) continue;
    if (row.runner == Runner::loopThread) {
      // A row for the loop thread skips the lanes. Its handler runs on the thread that serves the
      // connections, so it must not block, and neither the limit on waiting requests nor the stop
      // check of runOnWorkers applies to it.
      RouteBody body = row.body;
      get_resource(routeExpression(row), row.method) =
          [this, body](ResponsePtr response, RequestPtr request) {
            body(*this, std::move(response), std::move(request));
          };
    } else {
      registerRoute(routeExpression(row), row.method, row.body, row.runner);
    }
  }
}

// These functions are the switches for the groups of the table. What a caller leaves out stays
// unregistered, and the tests use this to run a server with a few routes.
void LantrixHttpServer::addStatusCallback() { registerRows("addStatusCallback"); }
void LantrixHttpServer::addConfigContentCallback() { registerRows("addConfigContentCallback"); }
void LantrixHttpServer::addStaticCallback() { registerRows("addStaticCallback"); }
void LantrixHttpServer::addResetStreamCallback() { registerRows("addResetStreamCallback"); }
void LantrixHttpServer::addResetAllStreamsCallback() { registerRows("addResetAllStreamsCallback"); }
void LantrixHttpServer::addPreviewImageCallback() { registerRows("addPreviewImageCallback"); }
void LantrixHttpServer::addRawPreviewImageCallback() { registerRows("addRawPreviewImageCallback"); }
void LantrixHttpServer::addPersonInfoCallback() { registerRows("addPersonInfoCallback"); }
void LantrixHttpServer::addEditConfigContentCallback() {
  registerRows("addEditConfigContentCallback");
}
void LantrixHttpServer::addRestoreDefaultsCallback() { registerRows("addRestoreDefaultsCallback"); }
void LantrixHttpServer::addXExternalProcess() { registerRows("addXExternalProcess"); }
void LantrixHttpServer::addRedirectToHostCallback() { registerRows("addRedirectToHostCallback"); }
void LantrixHttpServer::addAboutCallback() { registerRows("addAboutCallback"); }
void LantrixHttpServer::addRawBodiesCallback() { registerRows("addRawBodiesCallback"); }
void LantrixHttpServer::addMultistreamBodiesCallback() {
  registerRows("addMultistreamBodiesCallback");
}
void LantrixHttpServer::addViewImageCallback() { registerRows("addViewImageCallback"); }
void LantrixHttpServer::addTimeTrackingCallback() { registerRows("addTimeTrackingCallback"); }
void LantrixHttpServer::addGetDefaultConfigsCallback() {
  registerRows("addGetDefaultConfigsCallback");
}
void LantrixHttpServer::addRawFrameImageCallback() { registerRows("addRawFrameImageCallback"); }
void LantrixHttpServer::addModulesInfoCallback() { registerRows("addModulesInfoCallback"); }
void LantrixHttpServer::addPresetActivationCallback() {
  registerRows("addPresetActivationCallback");
}

// Ties an expression and a method to a handler that runs in a lane. Giving the same pair again
// replaces the handler, since the entry is assigned. The body is kept in the route and copied into
// a task for each request.
void LantrixHttpServer::registerRoute(const std::string& expression, const std::string& method,
                                      RouteBody body, Runner runner) {
  get_resource(expression, method) = [this, body = std::move(body), runner](ResponsePtr response,
                                                                            RequestPtr request) {
    runOnWorkers(response, request, body, runner);
  };
}

// --- Request path ---------------------------------------------------------------

void LantrixHttpServer::runOnWorkers(const ResponsePtr& response, const RequestPtr& request,
                                     const RouteBody& body, Runner runner) {
  if (stopped.load()) {
    // Shutting down: closed without an answer.
    response->setCloseConnectionAfterResponse(true);
    return;
  }
  // The task holds its own references to response and request, so the connection stays alive while
  // it waits in the lane. Nobody looks at the promise of a request made here; it is there because
  // addTask uses the same kind of task.
  HttpTask task{response, request,
                [this, body](ResponsePtr r, RequestPtr q) { body(*this, std::move(r), std::move(q)); },
                std::make_shared<std::promise<void>>()};
  // The loop thread goes back to the other connections: this one's answer
  // goes out when the worker lets the response go.
  if (queueTask(std::move(task), runner, true)) return;
  // The refused task took copies of the pointers, so the request can still be logged and the
  // response answered. This answer is written on the loop thread and needs no free worker.
  log("request refused, too many wait: " + request->path, logging::warning);
  response->write(503, kRequestsBusy, {{"Retry-After", "1"}});
}

// The limit counts tasks that wait, not those being worked on. When as many wait as maxWaiting
// allows, the next bounded one is turned away. Tasks of addTask come in unbounded and are accepted
// regardless.
bool LantrixHttpServer::queueTask(HttpTask task, Runner runner, bool bounded) {
  std::lock_guard<std::mutex> lock(tasksMutex);
  Lane& target = laneOf(runner);
  if (bounded && target.tasks.size() >= target.maxWaiting) return false;
  target.tasks.push_back(std::move(task));
  // One task needs one worker, and a lane's condition has just that lane's workers waiting on it,
  // so waking a single one cannot reach the wrong kind.
  target.condition.notify_one();
  return true;
}

// Runs a handler on a worker for callers inside the program and returns a future for its end.
// Unlike a request it is not refused when the lane is full.
std::future<void> LantrixHttpServer::addTask(ResponsePtr response, RequestPtr request,
                                             std::function<void(ResponsePtr, RequestPtr)> handler,
                                             Runner runner) {
  if (stopped.load()) {
    // After the stop no worker would take the task, so the caller gets a future that is already
    // done. The handler does not run in this case.
    std::promise<void> promise;
    promise.set_value();
    return promise.get_future();
  }
  // Once this function returns, the task holds the last reference to the promise. If the handler
  // throws, or the task is dropped at shutdown, the promise breaks and the caller's wait ends with
  // an error rather than lasting for ever.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  queueTask(HttpTask{std::move(response), std::move(request), std::move(handler), done}, runner,
            false);
  return future;
}

std::size_t LantrixHttpServer::waitingRequests(Runner runner) const {
  std::lock_guard<std::mutex> lock(tasksMutex);
  // Requests that a worker has already taken are not counted. A runner other than the disk workers
  // is answered with the ordinary lane.
  return (runner == Runner::diskWorkers ? diskLane : lane).tasks.size();
}

// Empties both lanes in one step and hands the tasks to the caller. They are destroyed there
// without the lock, since letting a response go sets off work on its connection.
std::deque<LantrixHttpServer::HttpTask> LantrixHttpServer::takeAllTasks() {
  std::deque<HttpTask> taken;
  std::lock_guard<std::mutex> lock(tasksMutex);
  for (Lane* each : {&lane, &diskLane}) {
    for (HttpTask& task : each->tasks) taken.push_back(std::move(task));
    each->tasks.clear();
  }
  return taken;
}

void LantrixHttpServer::closeUnanswered(std::deque<HttpTask> tasks) {
  // Their promises break as they go; their connections close.
  for (HttpTask& task : tasks) {
    // A task from addTask may come without a connection, so the pointer is checked first.
    if (task.response) task.response->setCloseConnectionAfterResponse(true);
  }
}

// Sleeps until the lane has a task or the server stops. The stop comes first: tasks still waiting
// then are closed unanswered, including one that slipped in through addTask after the destructor
// had emptied the lanes.
LantrixHttpServer::HttpTask LantrixHttpServer::getNextTask(Lane& from, bool& stop) {
  std::unique_lock<std::mutex> lock(tasksMutex);
  from.condition.wait(lock, [this, &from] { return !from.tasks.empty() || stopped.load(); });
  if (stopped.load()) {
    stop = true;
    std::deque<HttpTask> dropped;
    dropped.swap(from.tasks);
    // The lock is given up before the dropped tasks go, so that closing their connections does not
    // hold up the other workers.
    lock.unlock();
    closeUnanswered(std::move(dropped));
    return HttpTask();
  }
  stop = false;
  HttpTask task = std::move(from.tasks.front());
  from.tasks.pop_front();
  return task;
}

// The loop of one worker. An exception ends the task and not the thread; otherwise a single
// failing handler would cost the lane a worker for good.
void LantrixHttpServer::HTTPTasksThreadFunc(Lane& from) {
  for (;;) {
    // The task is declared outside the try block so that the handlers below can still reach its
    // response. It is new in each round, which also lets go of what a failed task held.
    HttpTask task;
    try {
      bool stop = false;
      task = getNextTask(from, stop);
      if (stop) break;
      task.handler(task.response, task.request);
      // Reached when the handler returned normally. After an exception the promise is left unset
      // and breaks with the task.
      task.done->set_value();
      // The answer goes out now, not after the parallel jobs.
      task = HttpTask();
      // A worker waits for the parallel jobs it started itself before it takes another task. That
      // keeps one worker from piling up jobs without limit, while the client has had its answer
      // already.
      waitOwnParallelRequests();
    } catch (const std::exception& e) {
      // Its body failed: this connection closes without an answer.
      if (task.response) task.response->setCloseConnectionAfterResponse(true);
      log(std::string("WorkerThreadFunc: error occurred: ") + e.what(), logging::error);
    } catch (...) {
      if (task.response) task.response->setCloseConnectionAfterResponse(true);
      log("WorkerThreadFunc: error occurred: unknown exception", logging::error);
    }
  }
}

// The job is filed under the calling thread. For a worker this means that it waits for the job at
// the end of the current task; a job added by another thread is waited for in the destructor.
void LantrixHttpServer::addParallelRequest(std::future<void> job) {
  std::lock_guard<std::mutex> lock(parallelRequestsMutex);
  parallelRequests.emplace_back(std::this_thread::get_id(), std::move(job));
}

// Meant for the shutdown: it waits for everybody's jobs and keeps the lock meanwhile. A job must
// therefore not call addParallelRequest itself, as it would wait for the lock while this function
// waits for the job.
void LantrixHttpServer::waitParallelRequests() {
  std::lock_guard<std::mutex> lock(parallelRequestsMutex);
  while (!parallelRequests.empty()) {
    // Waiting on a future without shared state is undefined, so such an entry is just removed.
    if (parallelRequests.front().second.valid()) parallelRequests.front().second.wait();
    parallelRequests.pop_front();
  }
}

void LantrixHttpServer::waitOwnParallelRequests() {
  std::list<std::pair<std::thread::id, std::future<void>>> own;
  {
    std::lock_guard<std::mutex> lock(parallelRequestsMutex);
    const std::thread::id me = std::this_thread::get_id();
    for (auto it = parallelRequests.begin(); it != parallelRequests.end();) {
      // The next position is taken before the splice. Afterwards the node belongs to the other
      // list, and stepping on from it would walk through that one.
      const auto next = std::next(it);
      if (it->first == me) own.splice(own.end(), parallelRequests, it);
      it = next;
    }
  }
  // Outside the lock: the other workers add and collect theirs meanwhile.
  for (auto& job : own) {
    if (job.second.valid()) job.second.wait();
  }
}

bool LantrixHttpServer::answeredStarting(const ResponsePtr& response, const std::string& type,
                                         bool json) const {
  // Answers 503 in place of a handler whose worker has not been added yet, and returns true when
  // it did, in which case the caller must write nothing more. It returns false when the queue is
  // gone, when the start-up is over, or when somebody is subscribed to the type.
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked || !locked->startingUp()) return false;
  // An empty type names no worker to look for, so such a route answers starting for as long as the
  // start-up lasts.
  if (!type.empty() && locked->hasSubscriber(type)) return false;
  // The settings posts ask for the JSON form, so their client finds status and message here just
  // as in a refusal by the store.
  if (json) {
    response->write(503, vud::data::JSONSerializer::serialize(refusalDocument(kStarting)),
                    {{"Content-Type", "application/json"}, {"Retry-After", "1"}});
  } else {
    response->write(503, kStarting, {{"Retry-After", "1"}});
  }
  return true;
}

vud::data::context::v2::Context LantrixHttpServer::refusalDocument(const std::string& reason) {
  // The store's reasons may begin with a line break (the nested form).
  const std::size_t first = reason.find_first_not_of(" \t\r\n");
  Context document;
  document["status"] = false;
  // A reason such as a line break followed by "Relations formatting error" loses the break. A text
  // made of nothing but white space is passed on as it is.
  document["message"] = first == std::string::npos ? reason : reason.substr(first);
  return document;
}

void LantrixHttpServer::sendCaughtError(const ResponsePtr& response, const std::exception& error,
                                        const std::string& name, int status) {
  // The log gets the name of the handler along with the error; the client gets the error's own
  // words and the status that the caller chose.
  log("has error in callback handler " + name + " : " + error.what(), logging::error);
  response->write(status, error.what());
}

// --- Status state ---------------------------------------------------------------

void LantrixHttpServer::setLantrixStatus(LantrixStatus code, const std::string& message) {
  changeLantrixStatus(code, message, false);
}

// Sets a status that gives way to one set before. It counts as a setting itself, so a second call
// of this kind changes nothing either.
void LantrixHttpServer::setLantrixStatusUnlessSet(LantrixStatus code) {
  changeLantrixStatus(code, std::string(), true);
}

void LantrixHttpServer::changeLantrixStatus(LantrixStatus code, const std::string& message,
                                            bool unlessSet) {
  // Two rules are kept here: a status of FAILED is final, and with unlessSet an earlier status
  // wins. The checks and the change happen under one lock, so two threads cannot both find the
  // status unset.
  try {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (unlessSet && statusWasSet) {
      log("lantrix status " + std::to_string(static_cast<uint32_t>(status)) +
              " was set while the agent started; kept",
          logging::info);
      return;
    }
    // Noted even if the change is skipped below because the status is FAILED, so a later call with
    // unlessSet gives way as well.
    statusWasSet = true;
    if (status == FAILED) {
      log("lantrix status is " + std::to_string(static_cast<uint32_t>(status)) + ", change to " +
              std::to_string(static_cast<uint32_t>(code)) + " skipped",
          logging::info);
      // The message is dropped together with the code, so the error that came with the failure
      // stays readable.
      return;
    }
    status = code;
    log("lantrix status changed to: " + std::to_string(static_cast<uint32_t>(code)),
        logging::trace);
    // Called with statusMutex held, so the update may do no more than hand over a signal. The
    // document is rendered under the same mutex; a stream that wakes at once waits for this
    // function to end and then sees the message set below too.
    updateSseStatus();
    // An empty message leaves the previous error in place. To take it away there is
    // withdrawLantrixStatus.
    if (!message.empty()) lastError = message;
  } catch (const std::exception& e) {
    std::clog << "setLantrixStatus error: " << e.what() << "\n";
  }
}

// Replaces the error text and leaves the code alone. The streams are not woken for it, so they
// show the new text with their next update.
void LantrixHttpServer::setLantrixStatus(const std::string& message) {
  try {
    std::lock_guard<std::mutex> lock(statusMutex);
    lastError = message;
  } catch (const std::exception& e) {
    std::clog << "setLantrixStatus error: " << e.what() << "\n";
  }
}

void LantrixHttpServer::withdrawLantrixStatus(const std::string& message) {
  std::lock_guard<std::mutex> lock(statusMutex);
  // The text is cleared only while it is still the one the caller set. If another part has
  // reported an error since, that one stays.
  if (lastError == message) lastError.clear();
}

void LantrixHttpServer::getLantrixStatus(int& code, std::string& message) const {
  // Code and message are copied under one lock, so they belong to the same moment.
  std::lock_guard<std::mutex> lock(statusMutex);
  code = static_cast<int>(status);
  message = lastError;
}

void LantrixHttpServer::setDatabaseStatus(LocalDatabaseStatus value) {
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    databaseStatus = value;
  }
  // Called after the inner block, so the lock is free again by the time a woken stream reads the
  // value.
  updateSseStatus();
}

void LantrixHttpServer::setFaceRecognitionStatus(const Context& streams) {
  // Takes an object that maps stream ids to their states. Streams that it does not mention keep
  // what they have, so a caller can report a single one. Input of another kind is ignored.
  if (!streams.isObject()) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(faceMutex);
    for (auto it = streams.kvcbegin(); it != streams.kvcend(); ++it) {
      const std::string& uuid = it->first;
      if (it->second.empty()) {
        // An empty value removes the stream. erase stands in front of the "or" so that it runs
        // even when an earlier stream has already set the flag.
        changed = faceRecognition.erase(uuid) > 0 || changed;
        continue;
      }
      std::string text = vud::data::JSONSerializer::serialize(it->second);
      // A stream seen for the first time gets an empty text here. Serialised content is not empty,
      // so the comparison below fails and the stream counts as changed.
      std::string& kept = faceRecognition[uuid];
      if (kept == text) continue;
      kept = std::move(text);
      changed = true;
    }
  }
  if (changed) updateSseStatus();
}

void LantrixHttpServer::setLastRequestData(const std::pair<unsigned int, std::string>& data) {
  {
    std::lock_guard<std::mutex> lock(lastRequestMutex);
    // Repeating the same result leaves the streams asleep, which matters when the same request
    // succeeds over and over.
    if (lastRequest == data) return;
    lastRequest = data;
  }
  updateSseStatus();
}

void LantrixHttpServer::addCameraStatusData(const Context& task) {
  const std::string uuid = task.at("stream_uuid").get<std::string>();
  // The entry follows the stream being read and says why it fails: a new
  // stream under the same id, or a new reason, is news even when the status
  // is the same.
  const std::string name = task.at("stream_name").get<std::string>();
  const Context* errorMember = task.findMember("error_string");
  const std::string error =
      errorMember != nullptr && errorMember->is<std::string>() ? errorMember->get<std::string>()
                                                               : std::string();
  {
    std::lock_guard<std::mutex> lock(cameraMutex);
    CameraStatusEntry& entry = cameras[uuid];
    // The cheap comparisons come first. Only if name and error agree are the status fields looked
    // at, and the loop ends at the first difference.
    bool same = entry.name == name && entry.error == error;
    for (const char* field : cameraStatusFields) {
      if (!same) break;
      const Context* mine = entry.status.findMember(field);
      const Context* theirs = task.findMember(field);
      // A field that both sides lack counts as equal, and one that a single side lacks counts as
      // different.
      if ((mine == nullptr) != (theirs == nullptr) || (mine && *mine != *theirs)) same = false;
    }
    // An entry just created by the lookup has no status yet. It must be filled even if the
    // comparison found no difference, for example for a task with an empty name and no error.
    if (same && !entry.status.empty()) return;
    // The fields are gathered in a local value first, so the entry changes once all four have been
    // read from the task.
    Context fields;
    for (const char* field : cameraStatusFields) fields[field] = task.at(field);
    entry.status = std::move(fields);
    entry.name = name;
    entry.error = error;
  }
  updateSseStatus();
}

void LantrixHttpServer::dropColorStreamData(const Context& task) {
  const std::string uuid = task.at("stream_uuid").get<std::string>();
  {
    std::lock_guard<std::mutex> lock(cameraMutex);
    // An unknown stream is no news, so the streams are not woken. With the entry go its counts of
    // dropped frames, and a camera that comes back under the same id starts from zero.
    if (cameras.erase(uuid) == 0) return;
  }
  updateSseStatus();
}

// Keeps the latest total per node. The counts do not wake the status streams; they go out with the
// next update that something else causes. Totals for a stream without an entry are ignored.
void LantrixHttpServer::setFramesDropped(const Context& task) {
  const std::string uuid = task.at("stream_uuid").get<std::string>();
  std::lock_guard<std::mutex> lock(cameraMutex);
  const auto found = cameras.find(uuid);
  if (found == cameras.end()) return;
  CameraStatusEntry& entry = found->second;
  uint64_t& count = entry.framesDroppedByNode[task.at("node").get<std::string>()];
  // A node reports its running total. If it has sent 40 and then sends 3, it has been made anew:
  // 40 moves to framesDroppedEarlier and the count becomes 3, so the document shows 43. From 40 to
  // 45 simply replaces the number.
  const uint64_t total = task.at("frames_dropped").get_as<uint64_t>();
  // A smaller total is a node made anew: what the former one dropped stays.
  if (total < count) entry.framesDroppedEarlier += count;
  count = total;
}

// Gives the kept entries back as tasks with the members that addCameraStatusData reads, so the
// present state can be handed on in the same form as a fresh report.
std::vector<LantrixHttpServer::Context> LantrixHttpServer::cameraStatusTasks() const {
  std::vector<Context> tasks;
  std::lock_guard<std::mutex> lock(cameraMutex);
  for (const auto& [uuid, entry] : cameras) {
    if (entry.status.empty()) continue;
    Context task = entry.status;
    task["stream_uuid"] = uuid;
    task["stream_name"] = entry.name;
    task["error_string"] = entry.error;
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Preview streams ask this flag before they wait for the next picture, so switching it off ends
// those that are open.
void LantrixHttpServer::setDrawFlag(bool flag) { previewDrawing.store(flag); }

namespace status_document {

// Outside text (a peer's answer, a file name) may be broken UTF-8: shown
// with the same replacements as everywhere else.
QString qtext(const std::string& text) {
  return QString::fromStdString(vud::utils::validUtf8(text));
}

// A status field that is absent or null reads as `fallback`.
template <typename T>
T fieldOr(const vud::data::context::v2::Context& fields, const char* name, T fallback) {
  // An absent camera_status thus reads as 0 and an absent index as -1, and the document keeps its
  // shape when a camera reports little.
  const vud::data::context::v2::Context* member = fields.findMember(name);
  if (member == nullptr || member->empty()) return fallback;
  return member->get_as<T>();
}

}  // namespace status_document

QJsonArray LantrixHttpServer::getSourcesJson() const {
  // The entries are copied under the lock and turned into JSON after it, so cameras can go on
  // reporting while a long list is rendered.
  std::map<std::string, CameraStatusEntry> copy;
  {
    std::lock_guard<std::mutex> lock(cameraMutex);
    copy = cameras;
  }
  QJsonArray sources;
  for (const auto& [uuid, entry] : copy) {
    QJsonObject element;
    element["angle"] = 0;
    const Context& fields = entry.status;
    // A stream without a status still appears in the list, with running set to false and without
    // the ColorSource and id members.
    element["running"] = !fields.empty();
    if (!fields.empty()) {
      QJsonObject status;
      status["code"] = static_cast<qint64>(status_document::fieldOr<long long>(fields, "camera_status", 0));
      status["brief"] = status_document::qtext(status_document::fieldOr<std::string>(fields, "camera_status_msg", "no_data"));
      QJsonObject source;
      // The stream's text may carry a password in its user part.
      source["source"] = status_document::qtext(secret_masking::maskPasswords(entry.name));
      source["uuid"] = status_document::qtext(uuid);
      source["type"] = status_document::qtext(status_document::fieldOr<std::string>(fields, "camera_type", "error"));
      source["status"] = status;
      // The number shown is what earlier nodes dropped plus the present total of each node, for
      // example 43 after 40 from a replaced node and 3 from its successor.
      uint64_t dropped = entry.framesDroppedEarlier;
      for (const auto& node : entry.framesDroppedByNode) dropped += node.second;
      source["frames_dropped"] = static_cast<qint64>(dropped);
      if (!entry.error.empty()) {
        source["error"] = status_document::qtext(secret_masking::maskPasswords(entry.error));
      }
      element["ColorSource"] = source;
      element["id"] = static_cast<qint64>(status_document::fieldOr<long long>(fields, "__positional_camera_index", -1));
    }
    sources.append(element);
  }
  return sources;
}

QJsonArray LantrixHttpServer::getCamerasJson() const { return usbCameras->getAvailableAsJson(); }

std::string LantrixHttpServer::getAgentStatusSerialisedJson(bool indented) const {
  // The locks are taken one after another and not nested, so no order between them has to be kept.
  // The price is that the groups may come from slightly different moments.
  QJsonObject inner;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    inner["service"] = static_cast<qint64>(status);
    // A camera's error that quotes its stream becomes the agent's too.
    inner["last_error"] = status_document::qtext(secret_masking::maskPasswords(lastError));
  }
  {
    std::lock_guard<std::mutex> lock(lastRequestMutex);
    inner["last_send_status"] = static_cast<qint64>(lastRequest.first);
    inner["last_send_status_msg"] = status_document::qtext(lastRequest.second);
  }
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    inner["database"] = static_cast<qint64>(databaseStatus);
  }
  {
    // The states are kept as text for easy comparison and are parsed here, so that they appear as
    // objects and not as quoted strings.
    std::lock_guard<std::mutex> lock(faceMutex);
    QJsonObject faces;
    for (const auto& [uuid, text] : faceRecognition) {
      faces[status_document::qtext(uuid)] =
          QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    }
    // Empty groups are left out of the document, here and for the two camera lists below, so a
    // client has to expect that the member is missing.
    if (!faces.isEmpty()) inner["face_recognition"] = faces;
  }
  const QJsonArray sources = getSourcesJson();
  if (!sources.isEmpty()) inner["stream_sources"] = sources;
  const QJsonArray available = getCamerasJson();
  if (!available.isEmpty()) inner["available_cameras"] = available;
  inner["is_cuda_available"] = vud::data::checkIsCudaAvailable();
  inner["is_tensorrt_available"] = vud::data::checkIsTensorRtAvailable();

  QJsonObject top;
  top["status"] = inner;
  top["response_status"] = QJsonObject{{"code", 200}, {"message", "OK"}};
  const QByteArray text =
      QJsonDocument(top).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact);
  // JSON text has no raw zero bytes, so copying up to the terminator takes the whole document.
  return std::string(text.constData());
}

// --- Event streams ----------------------------------------------------------------

void LantrixHttpServer::updateSseStatus() {
  // The value is a mere signal. The renderer of the status stream ignores it and reads the real
  // state when it builds the document, so RUNNING here says nothing about the agent.
  sseSubscribers.triggerUpdate<LantrixStatus>("", "sseStatusCallback", RUNNING);
}

void LantrixHttpServer::updateTimeTracking(unsigned long milliseconds) {
  sseSubscribers.triggerUpdate<unsigned long>("", "sseTimeTracking", milliseconds);
}

void LantrixHttpServer::updateSseConfig(Context settings) {
  // An empty tree is not sent on. Otherwise the secrets are masked before the update is triggered,
  // so the subscribers receive the masked form and need not do it themselves.
  if (settings.empty()) return;
  secret_masking::maskSecrets(settings);
  sseSubscribers.triggerUpdate<Context>("", "sseConfigStream", settings);
}

void LantrixHttpServer::updatePreview(const Queue::Task& task, const std::string& streamUuid) {
  // The key is the stream's id, so a picture reaches the viewers of that one camera. The other
  // streams use an empty key.
  sseSubscribers.triggerUpdate<Queue::Task>(streamUuid, "previewImageCallback", task);
}

void LantrixHttpServer::spawnStatusStream(const ResponsePtr& response) {
  // The start step triggers an ordinary update, so the new client gets the present document at
  // once; clients already connected receive it once more. The text is asked for without
  // indentation because an event's data must stay on one line: the prefix is written just once.
  spawnSSEHandler<LantrixStatus>(
      response, "", "sseStatusCallback", [this] { updateSseStatus(); }, [] { return true; },
      [this](const LantrixStatus&) { return getAgentStatusSerialisedJson(false); });
}

void LantrixHttpServer::spawnTimeTrackingStream(const ResponsePtr& response) {
  // The first event carries the time since STATIC_INIT_TIMESTAMP, so the client need not wait for
  // the next update. Later values are whatever updateTimeTracking is given.
  spawnSSEHandler<unsigned long>(
      response, "", "sseTimeTracking",
      [this] { updateTimeTracking(static_cast<unsigned long>(millisecondsFrom(STATIC_INIT_TIMESTAMP))); },
      [] { return true; }, [](const unsigned long& ms) { return std::to_string(ms); });
}

void LantrixHttpServer::spawnConfigStream(const ResponsePtr& response) {
  spawnSSEHandler<Context>(
      response, "", "sseConfigStream",
      [this] {
        // The start step fetches the present settings from the store and sends them by the
        // ordinary way, masked. If the queue is gone or the store does not answer, the exception
        // ends the stream after its headers have gone out.
        std::shared_ptr<Queue> locked = queue.lock();
        if (!locked) throw std::runtime_error("Error while fetching queue pointer");
        Context answer = SettingsStoreRequests::getSettings(locked, 1000);
        updateSseConfig(*answer.at("settings").as<Queue::SettingsData>().rendered);
      },
      [] { return true; },
      [](const Context& tree) -> std::string {
        // An empty text tells the stream loop that there is nothing to show, and it goes on
        // waiting.
        if (tree.empty()) return std::string();
        Context document;
        document["ConfigFiles"] = tree;
        return vud::data::JSONSerializer::serialize(document);
      });
}

void LantrixHttpServer::spawnPreviewStream(const ResponsePtr& response,
                                           const std::string& streamUuid, bool json) {
  // There is no start step: the first event is the next picture of the camera. Both renderers have
  // the same signature, so the choice between a bare image and the whole task is made once, when
  // the stream opens.
  spawnSSEHandler<Queue::Task>(
      response, streamUuid, "previewImageCallback", {}, [this] { return previewDrawing.load(); },
      json ? std::function<std::string(const Queue::Task&)>(&LantrixHttpServer::previewJsonText)
           : std::function<std::string(const Queue::Task&)>(&LantrixHttpServer::previewImageText));
}

namespace event_stream {

// Blocks until the loop has sent the data and tells whether it worked. It must not run on the loop
// thread, which would then wait for itself. The promise is shared because the callback has to be
// copyable and a promise is not.
bool sendAndWait(const std::shared_ptr<Response>& response) {
  auto sent = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = sent->get_future();
  response->send([sent](const std::error_code& error) { sent->set_value(!error); });
  return outcome.get();
}

}  // namespace event_stream

// Runs an event stream on a thread of its own. It sends the headers, calls start once, then writes
// what data returns until the server stops, keepGoing says no or a send fails, and calls exit on
// each of these ways out.
void LantrixHttpServer::spawnSimpleSSEHandler(const ResponsePtr& response, StreamData data,
                                              std::function<void()> start,
                                              std::function<bool()> keepGoing,
                                              std::function<void()> exit) {
  // What the thread uses of its stream, let go before it counts itself out:
  // after that it touches nothing of the server.
  struct Stream {
    ResponsePtr response;
    StreamData data;
    std::function<void()> start;
    std::function<bool()> keepGoing;
    std::function<void()> exit;
  };
  auto stream = std::make_shared<Stream>(
      Stream{response, std::move(data), std::move(start), std::move(keepGoing), std::move(exit)});
  // The thread's bookkeeping is held by shared pointer, so a thread can count itself out even when
  // the server that started it is about to go.
  const std::shared_ptr<StreamThreads> threads = streamThreads;
  // Before the stream is listed: the destructor's bound on its sends must
  // not be undone by this.
  response->setCloseConnectionAfterResponse(true);
  response->setContentTimeout(std::chrono::milliseconds(0));
  std::list<std::weak_ptr<Response>>::iterator listed;
  {
    std::lock_guard<std::mutex> lock(threads->mutex);
    // Counted under the lock the destructor waits with: a stream started
    // after its wait would be left running.
    if (threads->stopped.load()) {
      // No thread will exist to call exit, so it is called here, and the stream's subscription
      // does not stay behind.
      if (stream->exit) stream->exit();
      return;
    }
    ++threads->running;
    // The place in the list is remembered for the removal at the end. A list keeps it valid while
    // other streams come and go.
    listed = threads->responses.insert(threads->responses.end(), response);
  }
  // An exception leaving a thread would end the program, so a failing exit step is logged.
  const auto exitOf = [this](Stream& s) {
    try {
      if (s.exit) s.exit();
    } catch (const std::exception& e) {
      log(std::string("spawnSimpleSSEHandler exit: ") + e.what(), logging::error);
    }
  };

  const auto write = [this, stopped = &threads->stopped](Stream& s) {
    bool headerSent = false;
    try {
      s.response->write(200, {{"Content-Type", "text/event-stream"},
                              {"Cache-Control", "no-cache"},
                              {"Connection", "keep-alive"}});
      // The headers go out and are waited for before anything else. If the client has already
      // left, start is not called and no data is produced.
      headerSent = event_stream::sendAndWait(s.response);
      if (!headerSent) return;
      if (s.start) s.start();
      while (!stopped->load() && (!s.keepGoing || s.keepGoing())) {
        // There are three outcomes: no value means that the heartbeat time passed, an empty text
        // means that a value came but has nothing to show, and other text is an event. The value 5
        // goes out as "data: 5" and an empty line, which ends an event; a line beginning with a
        // colon is a comment that clients ignore.
        const std::optional<std::string> text = s.data(kStreamHeartbeat);
        if (text && text->empty()) continue;
        // data may have returned because the destructor woke it, so the flag is looked at again
        // before anything is written.
        if (stopped->load()) break;
        // Without a value a comment goes out: a client that has gone makes
        // the next send fail instead of keeping the thread until a value.
        *s.response << (text ? "data: " + *text + "\n\n" : std::string(":\n\n"));
        // Waiting for the send keeps the stream at the client's pace. Events are not piled up in
        // memory for a slow one, and a client that has gone ends the loop here.
        if (!event_stream::sendAndWait(s.response)) break;
      }
    } catch (const std::exception& e) {
      if (headerSent) {
        // A second answer inside an open stream would only garble it.
        log(std::string("has error in callback handler spawnSimpleSSEHandler : ") + e.what(),
            logging::error);
      } else {
        // Nothing has reached the client yet, so a proper error answer is still possible.
        sendCaughtError(s.response, e, "spawnSimpleSSEHandler", 500);
      }
    } catch (...) {
      log("has error in callback handler spawnSimpleSSEHandler : unknown exception",
          logging::error);
    }
  };

  try {
    // The entry in the list of responses is taken out in the last step, after the stream's own
    // parts have finished, so the destructor can put its limit on a stream for as long as it may
    // still send.
    runCounted(
        threads,
        [stream, write, exitOf]() mutable {
          write(*stream);
          exitOf(*stream);
        },
        [threads, listed] { threads->responses.erase(listed); });
  } catch (...) {
    // No thread: the stream ends here.
    exitOf(*stream);
    // exit has run by now, so the caller learns of the failure and has nothing to undo for the
    // stream.
    throw;
  }
}

std::size_t LantrixHttpServer::streamCount() const {
  std::lock_guard<std::mutex> lock(streamThreads->mutex);
  return streamThreads->running;
}

void LantrixHttpServer::sendUpdateResponse(const ResponsePtr& response, const Context& result) {
  // Turns the store's answer into the HTTP answer, for posts and for restoring the defaults alike.
  // It reads new_settings in both outcomes, so a refusal must bring them too.
  Context document;
  // The store refused the change, or put the documents back after it.
  const Context* error = result.findMember("error");
  if (error != nullptr && error->is<std::string>()) {
    document = refusalDocument(error->as<std::string>());
  } else {
    document["status"] = true;
    document["message"] = std::string("files were fetched");
  }
  // These members are passed on if the store gave them, also beside an error.
  if (const Context* changed = result.findMember("files_changed")) {
    document["files_changed"] = *changed;
  }
  if (const Context* compilerLog = result.findMember("compiler_log")) {
    document["CompilerLog"] = *compilerLog;
  }
  // The client gets the settings now in force even after a refusal, so it can correct its view
  // without asking again. They go out as a masked copy; the store's own data keeps the secrets.
  document["ConfigFiles"] =
      secret_masking::maskedCopy(*result.at("new_settings").as<Queue::SettingsData>().rendered);
  response->write(error != nullptr ? 400 : 200, vud::data::JSONSerializer::serialize(document),
                  {{"Content-Type", "application/json"}});

  // The store may be holding back its next step until it knows that the answer is out. The promise
  // is optional, and one of another type is ignored.
  std::shared_ptr<std::promise<void>> accepted;
  if (const Context* member = result.findMember("task_accepted_promise")) {
    if (member->is<std::shared_ptr<std::promise<void>>>()) {
      accepted = member->get<std::shared_ptr<std::promise<void>>>();
    }
  }
  // The promise is fulfilled when the send has ended and not when it was begun. The error code is
  // not looked at: a client that has left must not hold up the store.
  response->send([accepted](const std::error_code&) {
    if (!accepted) return;
    try {
      accepted->set_value();
    } catch (const std::future_error&) {
      // Someone fulfilled it already; the store is released either way.
    }
  });
}

std::string LantrixHttpServer::cvMatToString(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  // The checks run from left to right, so an empty image does not reach the encoder. A picture
  // that cannot be encoded yields an empty text rather than an exception.
  if (image.empty() || !cv::imencode(".jpg", image, bytes) || bytes.empty()) return std::string();
  return vud::utils::base64_encode(bytes.data(), bytes.size(), false);
}

std::string LantrixHttpServer::previewImageText(const Queue::Task& task) {
  // An empty picture gives an empty text, which the stream loop skips. previewJsonText differs: it
  // sends the task with an empty preview member.
  return cvMatToString(task.at("preview").as<cv::Mat>());
}

std::string LantrixHttpServer::previewJsonText(const Queue::Task& task) {
  // The picture is replaced by text in a copy, because the task is the one handed to the other
  // viewers as well and an image has no JSON form.
  Context copy = task;
  copy["preview"] = cvMatToString(task.at("preview").as<cv::Mat>());
  return vud::data::JSONSerializer::serialize(copy);
}

void LantrixHttpServer::enablePreviewDrawing(const std::string& streamUuid, bool enabled) {
  std::shared_ptr<Queue> locked = queue.lock();
  // Without a queue there is nobody left to draw, so the request is dropped.
  if (!locked) return;
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::PREVIEW_ENABLE_EVENT;
  task["stream_uuid"] = streamUuid;
  task["enabled"] = enabled;
  locked->addTask(std::move(task), Queue::SYNCHRONOUS);
}

void LantrixHttpServer::onAddSseSubscriber(const std::string& key, const std::string& name) {
  // Sent for each new viewer, including the second one of the same camera, so the receiver must
  // accept being switched on twice. For previews the key is the id of the stream.
  if (name == "previewImageCallback") enablePreviewDrawing(key, true);
}

void LantrixHttpServer::onRemoveSseSubscriber(const std::string& key, const std::string& name,
                                              bool nowEmpty) {
  // Drawing stops when the last viewer has gone. With two viewers, the first to leave changes
  // nothing.
  if (name == "previewImageCallback" && nowEmpty) enablePreviewDrawing(key, false);
}

// --- Settings routes --------------------------------------------------------------

void LantrixHttpServer::putConfigCallback(ResponsePtr response, RequestPtr request) {
  try {
    // Asked before the body is looked at: during the start-up even a faulty post is answered with
    // starting, and the client is told to try again.
    if (answeredStarting(response, QueueBaseTypes::SystemTypes::SETTINGS_UPDATE_EVENT, true)) {
      return;
    }
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    // Invalid UTF-8 becomes replacement characters rather than a refusal.
    const QByteArray text =
        QString::fromUtf8(request->content.data(), static_cast<int>(request->content.size()))
            .toUtf8();
    // The body is parsed before anything is put on the queue, so text that is not valid costs the
    // store nothing. The length is passed along because the text may contain zero bytes.
    const Context files = postedSettings(std::string(text.constData(), text.size()));
    // The store runs the updater while this worker waits, so `files` lives.
    ReconfigurationHandler::updateSettings(
        locked, [&files](Context& settings) { applyPostedSettings(files, settings); },
        [this, &response](Context& answer) { sendUpdateResponse(response, answer); },
        UpdateSettingsTaskOptions().withForceNoRestart(false).withRestoreDefaults(false)
            .withTaskAcceptedPromise(true));
  } catch (const settings_checks::SettingsRefusal& e) {
    // A refusal is the client's mistake: it is logged as a warning and answered as a JSON
    // document. Other failures are logged as errors and answered in plain text, with the same
    // status of 400.
    log(std::string("putConfigCallback refused: ") + e.what(), logging::warning);
    response->write(400, vud::data::JSONSerializer::serialize(refusalDocument(e.what())),
                    {{"Content-Type", "application/json"}});
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "putConfigCallback", 400);
  }
}

vud::data::context::v2::Context LantrixHttpServer::postedSettings(const std::string& body) {
  // Gives the documents of a post. A body without ConfigFiles, such as {"other": 1}, yields an
  // empty result and goes on as an update that changes nothing, while an array or {"ConfigFiles":
  // 5} is refused.
  const Context posted =
      settings_checks::parseSettingsText(body, "POST " + _configCallbackPath);
  const Context* files = posted.isObject() ? posted.findMember("ConfigFiles") : nullptr;
  // findMember is asked on objects alone, so for an array the pointer is null and the first test
  // has to catch it.
  if (!posted.isObject() || (files != nullptr && !files->isObject())) {
    throw settings_checks::SettingsRefusal(
        "POST " + _configCallbackPath +
        ": expected an object {\"ConfigFiles\": {document name: content}}");
  }
  return files != nullptr ? *files : Context();
}

void LantrixHttpServer::applyPostedSettings(const Context& files, Context& settings) {
  // A posted document takes the place of the whole old one: posting run_params with one member
  // drops the members it had before, and documents not named stay as they are. The source is
  // written after the loop, so a posted document of that name cannot displace it.
  if (files.isObject()) {
    for (const auto& [name, content] : files.items()) settings[name] = content;
  }
  // Documents flagged against web changes are kept by the store.
  settings["source"] = std::string("web");
}

void LantrixHttpServer::putRestoreDefaultsCallback(ResponsePtr response, RequestPtr) {
  // Takes the same way as a post, with an updater that changes nothing and the option to restore
  // set. The body of the request is not read.
  try {
    if (answeredStarting(response, QueueBaseTypes::SystemTypes::SETTINGS_UPDATE_EVENT, true)) {
      return;
    }
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    ReconfigurationHandler::updateSettings(
        locked, [](Context&) {},
        [this, &response](Context& answer) { sendUpdateResponse(response, answer); },
        UpdateSettingsTaskOptions().withForceNoRestart(false).withRestoreDefaults(true)
            .withTaskAcceptedPromise(true));
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "putRestoreDefaultsCallback", 400);
  }
}

// --- View images ------------------------------------------------------------------

std::string LantrixHttpServer::unknownStream(const std::string& stream) {
  // The same wording is used wherever a stream id matches no camera; the id is quoted, so an empty
  // one can be seen too.
  return "Unresolved stream source uuids: " + quotedName(stream);
}

bool LantrixHttpServer::plainFilePath(const std::string& path) {
  // Two dots are refused wherever they stand, so a harmless name like a..b.png is refused along
  // with a path that climbs.
  if (path.find("..") != std::string::npos) return false;
  for (const char c : path) {
    // The cast is needed where char is signed: the bytes of a UTF-8 letter such as ü would be
    // negative there and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string LantrixHttpServer::viewImageName(const Request& request) const {
  // The part after the route's path is decoded first and checked afterwards, so dots written as
  // %2E are recognised. The slash in front stays: /view_image/a.png gives /a.png.
  const std::optional<std::string> name =
      decodedPath(std::string_view(request.path).substr(_viewImagesPath.size()));
  // An empty text stands for a name that was not accepted, because it could not be decoded or is
  // not plain. The handlers test for it before they touch the folder.
  return name && plainFilePath(*name) ? *name : std::string();
}

namespace view_image {

// The descriptor closed when it goes.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  // A copy would close the same number twice, and by then it might belong to another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A negative number means that nothing was opened, so there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace view_image

// The storage folder's files are reached without following links (a link
// in storage could lead anywhere, or to a file a POST would create there).
void LantrixHttpServer::getViewImageCallback(ResponsePtr response, RequestPtr request) {
  try {
    const std::string name = viewImageName(*request);
    // Non-blocking: a pipe in the folder must not hold the worker.
    const view_image::FileDescriptor file(
        name.empty() ? -1 : folder_file::open(paths->storageDir, name, O_RDONLY | O_NONBLOCK));
    // The open descriptor is examined, not the path, so the file that is checked is the one that
    // is read, even if the name is given to another file meanwhile. Folders and pipes are answered
    // like missing files.
    struct stat entry {};
    if (file.fd < 0 || ::fstat(file.fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
      response->write(404, "File not found");
      return;
    }
    std::string bytes;
    // The file is read in pieces of 64 KiB until read returns 0, so its size need not be known and
    // may change on the way.
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // An interrupted read is tried again. Other errors become a status of 500, before a single
        // byte of the answer has been written.
        throw std::system_error(errno, std::generic_category(), "Cant read file");
      }
    }
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(QString::fromStdString(paths->storageDir + name));
    if (type.isValid()) {
      // The type found for the file goes into the header. If none is found, the bytes are sent
      // without a type and the client has to decide.
      response->write(200, bytes, {{"Content-Type", type.name().toStdString()}});
    } else {
      response->write(200, bytes);
    }
  } catch (const std::exception& e) {
    response->write(500, e.what());
  }
}

void LantrixHttpServer::postViewImageCallback(ResponsePtr response, RequestPtr request) {
  try {
    const std::string name = viewImageName(*request);
    // The folder is not created: a missing sub-folder is the client's error.
    // A reader of the image never sees half of it.
    utils::filesystem::requireLockedWorkspace(paths->storageDir);
    // The name is tested first, so replace does not run with an empty one. On failure errno holds
    // the reason and is read at once, before another call can change it.
    if (name.empty() || folder_file::replace(paths->storageDir, name, request->content) != 0) {
      if (name.empty() || errno == ELOOP || errno == EINVAL) {
        // For an empty name errno says nothing, which is why that case is tested apart. ELOOP
        // reports a link on the way to the file; both are answered as a bad name.
        response->write(400, "Invalid filename");
      } else if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) {
        // The place for the file is missing or is of the wrong kind, for example sub/a.png without
        // a folder sub, or a name that belongs to a folder.
        response->write(500, "Cant create file");
      } else {
        // What remains is reported in the system's words: a name of 256 bytes gives "Cant write
        // file: File name too long".
        throw std::system_error(errno, std::generic_category(), "Cant write file");
      }
      return;
    }
    response->write(200, "");
  } catch (const std::exception& e) {
    response->write(500, e.what());
  }
}

void LantrixHttpServer::deleteViewImageCallback(ResponsePtr response, RequestPtr request) {
  try {
    const std::string name = viewImageName(*request);
    // An exception from this check is caught below and answered with 500, so nothing is removed in
    // that case.
    utils::filesystem::requireLockedWorkspace(paths->storageDir);
    if (name.empty() || folder_file::remove(paths->storageDir, name) != 0) {
      // A disk that refuses the removal, or its sync, is no missing file.
      if (!name.empty() && errno != ENOENT && errno != ENOTDIR && errno != EISDIR &&
          errno != ELOOP && errno != EINVAL) {
        // errno has not been set by anyone for an empty name, so the condition above leaves that
        // case to the 404 below.
        throw std::system_error(errno, std::generic_category(), "Cant remove file");
      }
      // A missing file, a folder, a link on the way and a name that was refused get the same
      // answer.
      response->write(404, "File not found");
      return;
    }
    response->write(200, "");
  } catch (const std::exception& e) {
    response->write(500, e.what());
  }
}

// --- Queue-backed routes ----------------------------------------------------------

void LantrixHttpServer::rawFrameCallback(ResponsePtr response, RequestPtr request) {
  // Declared outside the try block because the handler for a broken promise needs the id for its
  // message.
  std::string stream;
  try {
    const Context query = queryStringToContext(request->query_string);
    // Without the parameter the id is empty and the request is sent all the same; it then ends
    // like one for an unknown camera.
    stream = query.get<std::string>("stream_id", std::string());
    if (answeredStarting(response, QueueBaseTypes::SystemTypes::RAW_FRAME_REQUEST)) return;
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    // The function given here fills the task and returns the promise whose answer is waited for,
    // at most as long as requestWait. The worker that answers must take the promise out with this
    // same type.
    const cv::Mat frame = Queue::makePseudoSynchronousTask<cv::Mat>(
        locked,
        [&stream](Queue::Task& task) {
          auto promise = std::make_shared<std::promise<cv::Mat>>();
          task.type = QueueBaseTypes::SystemTypes::RAW_FRAME_REQUEST;
          task["frame_promise"] = promise;
          task["stream_id"] = stream;
          return promise;
        },
        requestWait, false, "rawFrameCallback");
    Context document;
    // A camera without a picture gives an empty text with status 200, so the client can tell it
    // from a camera that does not exist.
    document["image"] = frame.empty() ? std::string() : cvMatToString(frame);
    response->write(200, vud::data::JSONSerializer::serialize(document),
                    {{"Content-Type", "application/json"}});
  } catch (const std::future_error& e) {
    // Nobody took the request: no camera has this id.
    if (e.code() == std::future_errc::broken_promise) {
      sendCaughtError(response, std::runtime_error(unknownStream(stream)), "rawFrameCallback", 404);
    } else {
      // Other errors of a future say nothing about the id, so they are passed on with 400.
      sendCaughtError(response, e, "rawFrameCallback", 400);
    }
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "rawFrameCallback", 400);
  }
}

void LantrixHttpServer::simpleGetRequestCallback(ResponsePtr response, RequestPtr,
                                                 const std::string& type) {
  // Serves routes that differ in nothing but the type of task they send. A broken promise is not
  // translated here as it is in rawFrameCallback: the client gets 400 with the library's text, as
  // no id is involved that could be wrong.
  try {
    if (answeredStarting(response, type)) return;
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) throw std::runtime_error("Unable to access the task queue");
    const Context answer = Queue::makePseudoSynchronousTask<Context>(
        locked,
        [&type](Queue::Task& task) {
          auto promise = std::make_shared<std::promise<Context>>();
          task.type = type;
          // The promise is for a Context by value; workers that answer these types have to take it
          // out as such.
          task["state_promise"] = promise;
          return promise;
        },
        requestWait, false, "simpleGetRequestCallback");
    response->write(200, vud::data::JSONSerializer::serialize(answer),
                    {{"Content-Type", "application/json"}});
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "simpleGetRequestCallback", 400);
  }
}

void LantrixHttpServer::presetActivationStateCallback(ResponsePtr response, RequestPtr) {
  try {
    if (answeredStarting(response,
                         QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_STATE_REQUEST_EVENT)) {
      return;
    }
    // The result starts as an empty document. If the queue has gone, that is sent with status 200,
    // where the other queue-backed handlers report an error.
    std::shared_ptr<Context> state = std::make_shared<Context>();
    if (std::shared_ptr<Queue> locked = queue.lock()) {
      state = Queue::makePseudoSynchronousTask<std::shared_ptr<Context>>(
          locked,
          [](Queue::Task& task) {
            // This promise carries a shared pointer to the state, unlike the one in
            // simpleGetRequestCallback, which is why the request does not go through that
            // function.
            auto promise = std::make_shared<std::promise<std::shared_ptr<Context>>>();
            task.type = QueueBaseTypes::SystemTypes::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
            task["state_promise"] = promise;
            return promise;
          },
          requestWait, false, "presetActivationStateCallback");
    }
    // A worker may answer with a null pointer; an empty document is sent in its place.
    response->write(200, vud::data::JSONSerializer::serialize(state ? *state : Context()),
                    {{"Content-Type", "application/json"}});
  } catch (const std::exception& e) {
    sendCaughtError(response, e, "presetActivationStateCallback", 400);
  }
}

}  // namespace http_server
