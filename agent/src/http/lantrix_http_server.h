// LantrixHttpServer: the agent's local HTTP API on one port. Beside the
// frame it adds the route table, the request workers that run the route
// bodies in arrival order (those that wait for the disk on workers of
// their own; no loop thread waits for a body), the agent status that the
// web frontend and the main loop read, the server-sent event streams
// (status, uptime, settings, previews) and the relays to the platform host,
// which wait on threads of their own.
//
// Owned by the frontend handler (frontend_handler.h), which builds it,
// registers the routes, starts it and feeds the status setters from its
// own threads. The route bodies run on the request workers; each event
// stream client has a writer thread of its own, which ends with its stream.
// Every public operation may be called from any thread; destruction waits
// for every thread it started.
#pragma once

#include <boost/any.hpp>
#include <boost/log/trivial.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <QJsonArray>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/counted_threads.h"
#include "http_server/http_server_interface.h"
#include "http_server/local_database_status.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/utils/spoilable_future.h"

class ConfigurationPath;
class Logger;
class USBCameraManager;

namespace cv {
class Mat;
}

namespace http_server {

// The members of a camera status task that a camera entry keeps, in order.
extern const std::array<const char*, 4> cameraStatusFields;

class LantrixHttpServer : public HttpServerInterface {
 public:
  using Context = vud::data::context::v2::Context;
  using ResponsePtr = std::shared_ptr<Response>;
  using RequestPtr = std::shared_ptr<Request>;

  // The agent status the main loop obeys.
  enum LantrixStatus : uint32_t {
    WAITING = 0,  // shut down like STOP
    STOP = 1,     // orderly shutdown, exit code 0
    RUNNING = 2,
    FAILED = 3,   // shutdown with exit code 255; final, see setLantrixStatus
  };

  // A route body as the request workers run it.
  using RouteBody = std::function<void(LantrixHttpServer&, ResponsePtr, RequestPtr)>;

  // Which threads run a route body. The disk workers take the bodies that
  // wait for the storage (settings writes, the files of the storage and web
  // folders): a slow disk then holds none of the workers that the routes
  // answering from memory need.
  enum class Runner { workers, diskWorkers, loopThread };

  // One row of the route table. A row without a body is not registered.
  struct RouteRow {
    const char* registration;  // the add...Callback operation that registers it
    const std::string* path;
    const char* suffix;
    const char* method;
    const char* entryPoint;
    RouteBody body;
    Runner runner = Runner::workers;
  };

  // Every route of the API, in the order the registration operations
  // register them (the operations in the order of the frontend handler).
  static const std::vector<RouteRow>& routeTable();
  // "^" + path + suffix.
  static std::string routeExpression(const RouteRow& row);

  static const std::string _statusCallbackPath;
  static const std::string _ongoingStatusCallbackPath;
  static const std::string _sseStatusCallbackPath;
  static const std::string _configCallbackPath;
  static const std::string _getDefaultConfigsPath;
  static const std::string _sseConfigStreamCallbackPath;
  static const std::string _editConfigCallbackPath;
  static const std::string _restoreDefaultsCallbackPath;
  static const std::string _aboutCallbackPath;
  static const std::string _resetStreamCallbackPath;
  static const std::string _resetAllStreamsCallbackPath;
  static const std::string _staticCallbackPath;
  static const std::string _rawPreviewImageCallbackPath;
  static const std::string _previewImageCallbackPath;
  static const std::string _rawFrameCallbackPath;
  static const std::string _personInfoCallbackPath;
  static const std::string _beginExternalProcessPath;
  static const std::string _endExternalProcessPath;
  static const std::string _terminateAllExternalProcessesPath;
  static const std::string _redirectToHostCallbackPath;
  static const std::string _rawBodiesCallbackPath;
  static const std::string _multistreamBodiesCallbackPath;
  static const std::string _viewImagesPath;
  static const std::string _sseTimeTrackingCallbackPath;
  static const std::string _modulesInfoCallbackPath;
  static const std::string _presetActivationCallbackPath;

  // The registry of event-stream subscribers: per (key, name) the update
  // functions of the connected clients, in connection order.
  class SseSubscribersManager {
   public:
    using Subscriber = std::function<void(boost::any)>;
    using AddCallback = std::function<void(const std::string&, const std::string&)>;
    using RemoveCallback = std::function<void(const std::string&, const std::string&, bool)>;

    void setCallbacks(AddCallback onAdd, RemoveCallback onRemove);

    // Returns the subscriber's handle for remove(); handles stay valid while
    // other subscribers come and go. The add callback runs after the lock is
    // released.
    uint64_t insert(const std::string& key, const std::string& name, Subscriber subscriber);
    // Nothing happens, and no callback runs, when (key, name) is unknown.
    void remove(const std::string& key, const std::string& name, uint64_t handle);
    // Each subscriber of (key, name) gets its own copy of `value`.
    template <typename T>
    void triggerUpdate(const std::string& key, const std::string& name, const T& value) {
      boost::shared_lock<boost::shared_mutex> lock(mutex);
      auto byKey = registry.find(key);
      if (byKey == registry.end()) return;
      auto byName = byKey->second.find(name);
      if (byName == byKey->second.end()) return;
      for (auto& entry : byName->second) entry.second(boost::any(value));
    }
    // Every subscriber gets an empty value: the shutdown wake-up.
    void forceDummyUpdateAll();
    std::size_t subscriberCount(const std::string& key, const std::string& name) const;

   private:
    mutable boost::shared_mutex mutex;
    std::unordered_map<std::string,
                       std::unordered_map<std::string, std::list<std::pair<uint64_t, Subscriber>>>>
        registry;
    uint64_t nextHandle = 0;
    AddCallback onAdd;
    RemoveCallback onRemove;
  };

  // Starts `threads` request workers and kDiskWorkers disk workers; the
  // frame gets the port and `threads` loop threads. Nothing listens until
  // start().
  LantrixHttpServer(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                    std::shared_ptr<ConfigurationPath> paths, uint16_t threads, uint16_t port);
  // Sets status 1 for the streams, drops queued requests, answers the
  // waiting relays, ends every stream and joins relays, streams, workers and
  // the frame, in this order. A stream whose send makes no progress for
  // kStreamDrain is closed then: a client that stopped reading holds nothing.
  ~LantrixHttpServer() override;

  // Route registration, in the order the frontend handler calls them. Each
  // registers the rows of routeTable() that name it and have a body.
  void addStatusCallback();
  void addConfigContentCallback();
  void addStaticCallback();
  void addResetStreamCallback();
  void addResetAllStreamsCallback();
  void addPreviewImageCallback();
  void addRawPreviewImageCallback();
  void addPersonInfoCallback();
  void addEditConfigContentCallback();
  void addRestoreDefaultsCallback();
  void addXExternalProcess();
  void addRedirectToHostCallback();
  void addAboutCallback();
  void addRawBodiesCallback();
  void addMultistreamBodiesCallback();
  void addViewImageCallback();
  void addTimeTrackingCallback();
  void addGetDefaultConfigsCallback();
  void addRawFrameImageCallback();
  void addModulesInfoCallback();
  void addPresetActivationCallback();

  // Registers a route whose body runs on the request workers or the disk
  // workers. Before start().
  void registerRoute(const std::string& expression, const std::string& method, RouteBody body,
                     Runner runner = Runner::workers);

  // Queues a request for the request workers (or the disk workers). The
  // future is ready once its handler has run; it holds a broken promise
  // when the request was dropped at shutdown or its handler threw. The
  // response goes out when the handler lets it go: the loop thread that
  // received the request does not wait for it.
  std::future<void> addTask(ResponsePtr response, RequestPtr request,
                            std::function<void(ResponsePtr, RequestPtr)> handler,
                            Runner runner = Runner::workers);

  // The disk workers, whatever the thread count: a settings post and an
  // upload go on side by side.
  static constexpr std::size_t kDiskWorkers = 2;
  // Requests that may wait for a request worker, and for a disk worker
  // (their bodies are bounded by the frame, see kDefaultHeldBodies). A
  // further one is answered 503 kRequestsBusy with "Retry-After" 1 at once.
  static constexpr std::size_t kMaxWaitingRequests = 256;
  static constexpr std::size_t kMaxWaitingDiskRequests = 16;
  static constexpr const char* kRequestsBusy =
      "Too many requests wait for the local server; try again later";
  // The requests waiting now for a worker of `runner`.
  std::size_t waitingRequests(Runner runner) const;

  // Logs "has error in callback handler <name> : <message>" and answers
  // `status` with the message as a plain body.
  void sendCaughtError(const ResponsePtr& response, const std::exception& error,
                       const std::string& name, int status);

  // Asynchronous jobs of route bodies; the worker that ran the body waits
  // for them after the request's answer path is free. The other workers go
  // on: a job waiting for the settings store holds one worker, not all.
  void addParallelRequest(std::future<void> job);

  // --- Status state ---------------------------------------------------------
  // Code 3 is final: a later code is refused (logged at INFO) and neither
  // code nor message change. An empty message keeps the last error.
  void setLantrixStatus(LantrixStatus code, const std::string& message);
  // The code start-up ends with: set as above unless a code was set since
  // the server was made (a stop posted while the agent started must not be
  // lost).
  void setLantrixStatusUnlessSet(LantrixStatus code);
  // Stores the message, even an empty one; no stream update.
  void setLantrixStatus(const std::string& message);
  // Clears the message when it still is `message`: the part that showed it
  // works again, and another part's failure shown since stays.
  void withdrawLantrixStatus(const std::string& message);
  void getLantrixStatus(int& code, std::string& message) const;
  void setDatabaseStatus(LocalDatabaseStatus status);
  // {"<stream uuid>": document} of the face road: each stream's document
  // replaces the one it had (an empty one removes it), shown under
  // "face_recognition". Pushes an update only when a document changed.
  void setFaceRecognitionStatus(const Context& streams);
  // Pushes a status update only when the pair changed.
  void setLastRequestData(const std::pair<unsigned int, std::string>& data);
  // A camera status task; throws when "stream_uuid" or a status member is
  // missing. Pushes an update only when a status field changed.
  void addCameraStatusData(const Context& task);
  void dropColorStreamData(const Context& task);
  // A node's total of a camera's dropped frames (FRAMES_DROPPED_EVENT); the
  // camera's entry shows the sum over its nodes as "frames_dropped". Pushes
  // no update: the count comes with the next one. A camera without an
  // entry is left alone.
  void setFramesDropped(const Context& task);
  // The camera entries as camera status tasks, for a server that replaces
  // this one: a camera reports its status only when it opens.
  std::vector<Context> cameraStatusTasks() const;
  void setDrawFlag(bool flag);
  bool drawFlag() const { return previewDrawing.load(); }

  std::string getAgentStatusSerialisedJson(bool indented) const;
  QJsonArray getSourcesJson() const;
  QJsonArray getCamerasJson() const;

  // --- Event streams ----------------------------------------------------------
  void updateSseStatus();
  void updateTimeTracking(unsigned long milliseconds);
  // Secrets are masked before the tree reaches a subscriber; an empty tree
  // is ignored.
  void updateSseConfig(Context settings);
  void updatePreview(const Queue::Task& task, const std::string& streamUuid);

  // The four streams, each on its own writer thread (the stream route
  // bodies call these):
  // the compact status document at once and on each change;
  void spawnStatusStream(const ResponsePtr& response);
  // the milliseconds since program start, as they are pushed;
  void spawnTimeTrackingStream(const ResponsePtr& response);
  // {"ConfigFiles": settings} at once (asked of the settings store) and on
  // each broadcast;
  void spawnConfigStream(const ResponsePtr& response);
  // the previews of one stream while drawing is on; `json` selects the
  // whole task as JSON instead of the bare image text.
  void spawnPreviewStream(const ResponsePtr& response, const std::string& streamUuid, bool json);

  // The typed stream start: a latest-value slot registered under (key,
  // name), read and serialised by the writer.
  template <typename T>
  void spawnSSEHandler(const ResponsePtr& response, const std::string& key,
                       const std::string& name, std::function<void()> start,
                       std::function<bool()> keepGoing,
                       std::function<std::string(const T&)> serializer);
  // The next text of a stream, waiting at most the given time: nothing when
  // none came; an empty text is skipped.
  using StreamData = std::function<std::optional<std::string>(std::chrono::milliseconds)>;
  // The writer thread: header, start function, then "data: " + text +
  // "\n\n" per value while the server runs and `keepGoing` holds, and the
  // comment ":\n\n" after kStreamHeartbeat without a value, so that a
  // client that has gone shows within two heartbeats. The thread ends with
  // its stream; `exit` always runs last.
  void spawnSimpleSSEHandler(const ResponsePtr& response, StreamData data,
                             std::function<void()> start, std::function<bool()> keepGoing,
                             std::function<void()> exit);
  static constexpr std::chrono::milliseconds kStreamHeartbeat{1000};
  // At destruction, how long a stream's send may make no progress before
  // its connection is closed.
  static constexpr std::chrono::milliseconds kStreamDrain{2000};
  // The writer threads running now.
  std::size_t streamCount() const;

  // The answer of an accepted settings update: 200 and {"status": true,
  // "message": "files were fetched", "files_changed", "CompilerLog",
  // "ConfigFiles"} with secrets masked; of one the store refused or put
  // back (the answer's "error"): 400 with "status" false and the reason as
  // "message". The answer's "task_accepted_promise" is fulfilled once the
  // send has completed, whatever its outcome.
  void sendUpdateResponse(const ResponsePtr& response, const Context& result);
  // {"status": false, "message": reason}.
  static Context refusalDocument(const std::string& reason);

  // The answer of a route whose worker is not there yet while the agent
  // starts (503, "Retry-After" 1).
  static constexpr const char* kStarting = "starting";
  // While the queue's start-up runs and no worker has subscribed `type`
  // (empty: whatever subscribes), answers 503 kStarting (as a refusal
  // document with `json`) and returns true: a request now would reach
  // nobody, or the node kinds are still being registered.
  bool answeredStarting(const ResponsePtr& response, const std::string& type,
                        bool json = false) const;

  // The documents of a POST /config body ({"ConfigFiles": {name: content}};
  // an empty tree when it names none). Throws
  // settings_checks::SettingsRefusal for text that is not JSON or has
  // another form.
  static Context postedSettings(const std::string& body);
  // The route's change of the settings tree: each posted document replaces
  // its member, and the change is marked as coming from the web.
  static void applyPostedSettings(const Context& files, Context& settings);

  // JPEG, then base64 on one line; empty when the image cannot be encoded.
  static std::string cvMatToString(const cv::Mat& image);
  // The two preview serialisers: the image text alone, or the whole task as
  // compact JSON with "preview" replaced by it. Both throw when "preview"
  // holds no image.
  static std::string previewImageText(const Queue::Task& task);
  static std::string previewJsonText(const Queue::Task& task);

  void enablePreviewDrawing(const std::string& streamUuid, bool enabled);

  // --- Route bodies -----------------------------------------------------------
  // Those that ask a worker through the queue (the settings routes, GET
  // /modules_info, the queue-backed ones, the host redirection) answer
  // through answeredStarting() first.
  // GET "/config", "/config/default" and "/modules_info": {"ConfigFiles":
  // {name: document}} with secrets masked, compact, members in key order.
  // The work runs as a parallel request; the settings store gets
  // settingsWaitMs to answer. Every failure is answered 500 with its text.
  void getConfigCallback(ResponsePtr response, RequestPtr request);
  void getDefaultConfigsCallback(ResponsePtr response, RequestPtr request);
  void modulesInfoCallback(ResponsePtr response, RequestPtr request);
  // GET "/status": the indented status document. POST "/status": sets the
  // agent status from {"status": n} (missing or not a number: 0) and
  // answers {"echo": ...} compactly; a code the main loop does not know is
  // refused with 400. GET "/ongoing_status": the last sending status and the
  // instance monitor's state, indented with tabs.
  void getLantrixStatusCallback(ResponsePtr response, RequestPtr request);
  void setLantrixStatusCallback(ResponsePtr response, RequestPtr request);
  void ongoingStatusCallback(ResponsePtr response, RequestPtr request);
  // The stream routes: they start the writer and return.
  void sseStatusCallback(ResponsePtr response, RequestPtr request);
  void sseTimeTrackingCallback(ResponsePtr response, RequestPtr request);
  void sseConfigStreamCallback(ResponsePtr response, RequestPtr request);
  // GET "/preview_image/sse[/uuid]": with one camera stream the path needs no
  // UUID; "?jsonSerializer=true" (exactly) selects the JSON form.
  void previewImageCallback(ResponsePtr response, RequestPtr request);
  // POST "/reset_all_streams": a global interruption without terminate_all.
  void resetAllStreamsCallback(ResponsePtr response, RequestPtr request);
  // POST "/external_process/begin", "/end" and "/terminate_all": validated
  // and published as EXTERNAL_PROCESS_CHANGE_EVENT / _RESET_EVENT; with the
  // queue gone nothing is published and the answer is 400. While the agent
  // starts and no person handler is there, 503 kStarting.
  void beginExternalProcess(ResponsePtr response, RequestPtr request);
  void endExternalProcess(ResponsePtr response, RequestPtr request);
  void terminateAllExternalProcesses(ResponsePtr response, RequestPtr request);
  // POST "/preset_activation/<group>/<action>": "enable" switches the group
  // on, any other word off.
  void presetActivationCallback(ResponsePtr response, RequestPtr request);
  // The routes answered 501 with an empty body.
  void rawPreviewImageCallback(ResponsePtr response, RequestPtr request);
  void personInfoCallback(ResponsePtr response, RequestPtr request);
  void resetStreamCallback(ResponsePtr response, RequestPtr request);
  // GET "/static...": a file of the web folder, on the loop thread. A path
  // with ".." or one that resolves outside the folder is answered 404 "File
  // not Found"; a file that cannot be read gives an empty 200.
  void staticCallbackWrap(ResponsePtr response, RequestPtr request);
  // GET "/configuration[/...]": the web folder's editConfig.html; 404 with
  // editorPageMissing()'s text when the folder has none.
  void getEditConfigCallback(ResponsePtr response, RequestPtr request);
  // Empty when `webFolder` holds a readable editConfig.html, else one line
  // that names the page and says how the agent is configured without it.
  static std::string editorPageMissing(const std::string& webFolder);
  // GET "/about": the build's description (aboutDocument()).
  void aboutCallback(ResponsePtr response, RequestPtr request);
  static std::string aboutDocument();

  // How long GET "/config" and "/config/default" wait for the settings store.
  static constexpr int settingsWaitMs = 1500;

  // POST "/config": the posted {"ConfigFiles": {name: tree}} replaces those
  // settings members through the settings store; POST "/restore_defaults"
  // puts the default documents back. Both answer with sendUpdateResponse.
  void putConfigCallback(ResponsePtr response, RequestPtr request);
  void putRestoreDefaultsCallback(ResponsePtr response, RequestPtr request);
  // The files of the storage folder below "/view_image". A path that would
  // leave the folder (through "..", a link or control characters) is
  // refused like a bad or missing name.
  void getViewImageCallback(ResponsePtr response, RequestPtr request);
  void postViewImageCallback(ResponsePtr response, RequestPtr request);
  void deleteViewImageCallback(ResponsePtr response, RequestPtr request);
  // Requests answered by other workers through the queue, each waiting at
  // most requestWait: GET "/raw_frame" ({"image": base64 JPEG or empty}),
  // GET "/raw_bodies" and "/multistream_bodies" (the answer tree of
  // `type`), GET "/preset_activation" (the preset groups' states).
  void rawFrameCallback(ResponsePtr response, RequestPtr request);
  void simpleGetRequestCallback(ResponsePtr response, RequestPtr request, const std::string& type);
  void presetActivationStateCallback(ResponsePtr response, RequestPtr request);
  // GET and POST "/redirect/...": relayed to the platform host through the
  // host redirection module; its answer (status, fields, body) or its error
  // (500) goes back. The relay waits at most redirectionWait for the module,
  // on a thread of its own; while kMaxRelays wait, a further one is answered
  // 503 kRelaysBusy with "Retry-After" 1.
  void redirectToHostCallback(ResponsePtr response, RequestPtr request);
  static constexpr std::size_t kMaxRelays = 8;
  static constexpr const char* kRelaysBusy =
      "Too many requests wait for the platform host; try again later";
  // The error of a relay still waiting when the server goes.
  static constexpr const char* kRelayStopped = "The local server stops";
  // The frontend handler keeps this above the module's own time-out.
  void setRedirectionWait(std::uint32_t milliseconds) { redirectionWait.store(milliseconds); }

  // The longest wait of a route for a queue answer.
  static constexpr std::uint32_t requestWaitMs = 10000;
  // Tests shorten the wait; set it before the requests come.
  void setRequestWait(std::uint32_t milliseconds) { requestWait.store(milliseconds); }

  SseSubscribersManager& subscribers() { return sseSubscribers; }

  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

 private:
  struct HttpTask {
    ResponsePtr response;
    RequestPtr request;
    std::function<void(ResponsePtr, RequestPtr)> handler;
    std::shared_ptr<std::promise<void>> done;
  };

  void registerRows(const char* registration);
  // `statusWasSet` records that a code was set; with `unlessSet` nothing
  // changes once one was. One lock for the check and the change: a post
  // between them would be lost.
  void changeLantrixStatus(LantrixStatus code, const std::string& message, bool unlessSet);
  // Runs `work` on a thread of its own as a parallel request; a failure to
  // start it is answered 500.
  void startParallelRequest(const ResponsePtr& response, std::function<void()> work);
  // The body of GET "/config" and "/config/default".
  void answerSettings(const ResponsePtr& response, bool defaults);
  // The stream entry that a report without "stream_uuid" names: the only
  // camera stream when there is exactly one, else `given`.
  std::string resolveStream(const std::string& given) const;
  // The name below the storage folder that the request path gives after
  // "/view_image", percent-decoded; empty when the name is refused.
  std::string viewImageName(const Request& request) const;
  // Whether a decoded file path names a file below its folder: no ".."
  // step (nor ".." anywhere), no control character.
  static bool plainFilePath(const std::string& path);
  // The refusal of a stream no camera has, its id quoted.
  static std::string unknownStream(const std::string& stream);
  // The entry point of every worker route, on the frame's loop thread:
  // queues the body and returns.
  void runOnWorkers(const ResponsePtr& response, const RequestPtr& request, const RouteBody& body,
                    Runner runner);
  // The body of a relay's thread: waits for the module and answers.
  void relayToHost(ResponsePtr response, std::shared_ptr<Queue> queue, Context data,
                   std::uint32_t wait);
  // Answers the waiting relays kRelayStopped and waits for their threads.
  void stopRelays();
  // The requests of one set of workers, under tasksMutex.
  struct Lane {
    std::deque<HttpTask> tasks;
    std::condition_variable condition;
    std::size_t maxWaiting = 0;
  };
  Lane& laneOf(Runner runner) { return runner == Runner::diskWorkers ? diskLane : lane; }
  // Appends the task to its lane; false, and nothing queued, when
  // `bounded` and the lane already holds its most.
  bool queueTask(HttpTask task, Runner runner, bool bounded);
  // The queued requests of both lanes, which are left empty.
  std::deque<HttpTask> takeAllTasks();
  // Each request closes without an answer as it goes.
  static void closeUnanswered(std::deque<HttpTask> tasks);
  HttpTask getNextTask(Lane& from, bool& stop);
  void HTTPTasksThreadFunc(Lane& from);
  // Every job (the destructor), or those the calling worker added.
  void waitParallelRequests();
  void waitOwnParallelRequests();

  void onAddSseSubscriber(const std::string& key, const std::string& name);
  void onRemoveSseSubscriber(const std::string& key, const std::string& name, bool nowEmpty);

  std::weak_ptr<Queue> queue;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::atomic<std::uint32_t> requestWait{requestWaitMs};
  // The host redirection module's default time-out and margin.
  std::atomic<std::uint32_t> redirectionWait{35000};
  mutable std::mutex tasksMutex;
  Lane lane;
  Lane diskLane;
  std::deque<std::thread> workers;
  std::atomic<bool> stopped{false};

  // Each job with the thread that added it.
  std::list<std::pair<std::thread::id, std::future<void>>> parallelRequests;
  std::mutex parallelRequestsMutex;

  // The relays waiting for the platform (counted threads).
  struct Relays : ThreadCount {
    bool stopping = false;
    // The answer promises handed to the module, answered by stopRelays().
    std::list<std::weak_ptr<std::promise<Context>>> answers;
  };
  const std::shared_ptr<Relays> relays = std::make_shared<Relays>();

  SseSubscribersManager sseSubscribers;
  // The writer threads (counted threads).
  struct StreamThreads : ThreadCount {
    std::atomic<bool> stopped{false};
    // The running streams' responses, for the destructor's bound on their
    // sends.
    std::list<std::weak_ptr<Response>> responses;
  };
  const std::shared_ptr<StreamThreads> streamThreads = std::make_shared<StreamThreads>();
  std::atomic<bool> previewDrawing{true};

  struct CameraStatusEntry {
    Context status;
    std::string name;
    std::string error;  // "error_string" of the last report; "error" of the entry
    std::map<std::string, uint64_t> framesDroppedByNode;
    uint64_t framesDroppedEarlier = 0;
  };

  mutable std::mutex statusMutex;
  // Both under statusMutex; see changeLantrixStatus.
  LantrixStatus status = RUNNING;
  bool statusWasSet = false;
  std::string lastError;
  mutable std::mutex lastRequestMutex;
  std::pair<unsigned int, std::string> lastRequest{0, std::string()};
  mutable std::mutex databaseMutex;
  LocalDatabaseStatus databaseStatus = DATABASE_NOT_SYNCED;
  mutable std::mutex faceMutex;
  // Stream uuid to its document as JSON text.
  std::map<std::string, std::string> faceRecognition;
  mutable std::mutex cameraMutex;
  std::map<std::string, CameraStatusEntry> cameras;
  std::shared_ptr<USBCameraManager> usbCameras;
};

template <typename T>
void LantrixHttpServer::spawnSSEHandler(const ResponsePtr& response, const std::string& key,
                                        const std::string& name, std::function<void()> start,
                                        std::function<bool()> keepGoing,
                                        std::function<std::string(const T&)> serializer) {
  vud::spoilable_future::promise<T> slot;
  auto future = std::make_shared<vud::spoilable_future::future<T>>(slot.get_future());
  const uint64_t handle = sseSubscribers.insert(key, name, [slot](boost::any value) mutable {
    if (value.empty()) {
      slot.set_value(T());
    } else if (const T* typed = boost::any_cast<T>(&value)) {
      slot.set_value(*typed);
    }
  });
  spawnSimpleSSEHandler(
      response,
      [future, serializer = std::move(serializer)](
          std::chrono::milliseconds wait) -> std::optional<std::string> {
        if (!future->wait_for(wait)) return std::nullopt;
        return serializer(future->get());
      },
      std::move(start), std::move(keepGoing),
      [this, key, name, handle] { sseSubscribers.remove(key, name, handle); });
}

namespace event_stream {

// Sends what the response holds and waits until it went out; false when it
// could not.
bool sendAndWait(const std::shared_ptr<Response>& response);

}  // namespace event_stream

}  // namespace http_server
