// VideoworkerCallbacksHandler: the pipeline node that hands the camera frames
// of one stream to the engine's video worker and turns the worker's reports
// into raw tracking and raw lost tasks.
//
// Each settings change that concerns the node rebuilds the worker: the
// engine service is asked for through the queue, the worker is made from
// the configuration file "video_worker_config" + ".xml" of the engine
// configuration folder (a plain file name only), with one stream, no
// template or matching threads, and one age-gender and one emotions thread
// unless switched off; a LocalMatcher is made for the tasks of this build.
//
//   {"id": "vw", "internal_name": "VideoworkerCallbacksHandler",
//    "video_worker_config": "video_worker_fdatracker_uld_mesh",
//    "age_gender": {"enabled": true}, "emotions": {"enabled": false},
//    "video_worker_override_parameters": {"max_processed_width": 640},
//    "recognizer_override_parameters": {}, "local_gallery_capacity": 1000,
//    "gates": [{"kind": "in", "internal_link": "camera_frame_update_event", ...},
//              {"kind": "out", "internal_link": "raw_tracking_out", ...},
//              {"kind": "out", "internal_link": "raw_lost_out", ...}]}
//
// Frames: every frame is fed as stream 0 with its camera time stamp (in
// microseconds) and without copying its pixels, and its data (time stamp,
// frame index, crops, full-frame matrix) is kept per engine frame id until a
// report names it (the newest 100 stay).
//
// Reports: one raw tracking task per tracking report, each face carrying a
// random "hashed_face_id" that stays the same for its track; one raw lost
// task per ended track. Every track that started also ends downstream: a
// lost report whose frame has left the buffer still sends its task (with
// the newest frame's data and "lost_frame_missing"), and a rebuild or the
// node's end sends one lost task per track still open ("lost_by_reset").
//
// A set-up that fails (a model file damaged, the engine refusing the
// configuration) leaves the node without worker and says so where the user
// looks: one FATAL line and one error event naming the failure, and the
// status document's "last_error" ("Face road of node '<name>' has no video
// worker: <why>; trying again in 5 s"). The tracks that were open end
// downstream, so the stream's face status shows no face in view. The
// set-up is tried again with the same settings after kSetupRetryPause,
// doubled after each failed try up to kSetupRetryLongest (failures that
// repeat are logged at DEBUG only, the status message sent at each), until
// one succeeds ("recovered" at INFO, the message cleared) or new settings
// come. Failures the worker's own threads queue are collected once a
// second while frames are fed, and shown the same way (an error event and
// "last_error").
//
// The agent's stop (a global interruption with "agent_stop" true) releases
// the worker for good: the open tracks end downstream, the worker goes, and
// later settings build none, so that the recognition service can be dropped
// after every worker of the process has gone (heldWorkers,
// waitForReleasedWorkers). Other interruptions reset the stream's tracker.
// A camera that reports a failure (it cannot be opened, its stream yields
// no frame, or no frame came for a while) ends the stream's open tracks,
// as a camera that goes dark sends no frame that could end them.
//
// Threads: settings, rebuilds and global interruptions run on the node's
// worker thread; frames arrive on the thread of the node that links them;
// the engine calls the reports on its own threads. `streamMutex` guards the
// stream's identity, `framesMutex` the buffer (taken in that order when both
// are needed); no lock is held while a task is sent.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "database/ruzode_service_request.h"
#include "deze/video_worker.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class LocalMatcher;
class Logger;

class VideoworkerCallbacksHandlerImpl;

class VideoworkerCallbacksHandler
    : public HandWrittenHandlerFront<VideoworkerCallbacksHandlerImpl> {
 public:
  VideoworkerCallbacksHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                              std::shared_ptr<ConfigurationPath>& paths,
                              const std::string& nodeName);
  // Stops the worker thread, then takes the video worker down and ends the
  // tracks still open.
  ~VideoworkerCallbacksHandler() override;

  // The engine video workers the nodes of this process hold now.
  static int heldWorkers();
  // Waits until no node of this process holds a worker, at most `limit`;
  // whether none is held.
  static bool waitForReleasedWorkers(std::chrono::milliseconds limit);
};

class VideoworkerCallbacksHandlerImpl : public HandWrittenHandlerCore {
 public:
  using Context = vud::data::context::v2::Context;

  // Defaults of the code, for keys neither the node nor the kind's
  // document supply.
  static constexpr const char* kDefaultConfig = "video_worker_fdatracker_fake_detector";
  static constexpr std::size_t kDefaultGalleryCapacity = 1000;
  // The frames kept for the reports.
  static constexpr std::size_t kBufferedFrames = 100;
  // Between a failed set-up and the next try: the first pause, doubled
  // after each try that fails too, up to the longest. A try pauses every
  // camera of the process while it runs (CameraLocker), so a road that
  // stays broken must not try often.
  static constexpr std::chrono::milliseconds kSetupRetryPause{5000};
  static constexpr std::chrono::milliseconds kSetupRetryLongest{60000};
  // Between two looks at the failures the worker's threads queued, and the
  // most one look takes.
  static constexpr std::chrono::milliseconds kWorkerErrorsLook{1000};
  static constexpr int kWorkerErrorsPerLook = 100;
  // The task a due retry puts into the node's own inbox.
  static constexpr const char* kSetupRetryTask = "\001VIDEOWORKER_SETUP_RETRY_EVENT";
  // The face id of a track that has none.
  static constexpr int64_t kNoFaceId = INT64_MAX;
  static constexpr uint64_t kMicrosecondsPerMs = 1000;

  struct FaceHashID {
    // A new random value (a process-wide generator; any thread).
    static FaceHashID get();
    int64_t value = kNoFaceId;
  };

  struct SingleStreamData {
    struct FrameData {
      uint64_t timestampMillisec = 0;
      uint64_t frameIndex = 0;
      cv::Rect cropRect;
      cv::Rect moduleCroppedRect;
      cv::Mat fullFrameMat;
    };
    // What the newest tracking report said of an open track: enough to end
    // it downstream when the worker never will.
    struct TrackState {
      deze::light_shared_ptr<deze::RawSample> newestSample;
      float quality = 0;
      int64_t firstFrameId = 0;
      int64_t lastFrameId = 0;
    };

    std::unordered_map<int, FaceHashID> faceHashIds;
    std::unordered_set<int> activeTrackIds;
    std::map<int, FrameData> frames;
    std::string streamTitle;
    bool isBenchmark = false;
    std::unordered_map<int, TrackState> trackStates;
  };

  VideoworkerCallbacksHandlerImpl(Queue::Task::__TaskTypeCollection taskTypes,
                                  std::shared_ptr<Logger> logger,
                                  std::shared_ptr<ConfigurationPath> paths,
                                  std::weak_ptr<Queue> queue, const std::string& nodeName,
                                  const Context& defaults);
  // Takes the video worker down (callbacks first), then ends the tracks
  // still open downstream.
  ~VideoworkerCallbacksHandlerImpl() override;

  void handleSettingsFetch(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onGlobalInterruptionEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // A failure reported for the stream's camera ends the open tracks.
  void onCameraStatusEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // The input of "camera_frame_update_event"; throws the tree's errors for a
  // malformed frame and the engine's for a refused one.
  void onCameraFrameUpdateEvent(const Queue::Task& task);

  // Rebuilds the worker from `settings`; a failure leaves no worker, is
  // shown (FATAL line, ERROR_EVENT and status message, the first time a
  // failure reads so) and tried again after kSetupRetryPause.
  void _videoWorkerPtrSetupProcedure(std::shared_ptr<Queue>& queue, const Context& settings);
  // The retry that came due: the failed settings once more.
  void onSetupRetry(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // Hands the failures the worker's threads queued to the error sink and
  // the status document; at most kWorkerErrorsPerLook. Frames must be held
  // shared (the worker stays).
  void collectWorkerErrors();
  // Throws on any failure.
  void setupVideoworker(const Context& settings, std::shared_ptr<Queue>& queue);
  // With `graceful`, ends the open tracks downstream and resets the stream
  // first when any track is open.
  void shutdownVideoworker(bool graceful);
  // The callbacks go, the open tracks end downstream and the worker is
  // released. Frames must be held.
  void takeDown();
  // The agent's stop: takeDown, and no worker is built after it.
  void releaseForTheStop();

  static void trackingCallback(const deze::VideoWorker::TrackingCallbackData& data, void* user);
  static void lostCallback(const deze::VideoWorker::TrackingLostCallbackData& data, void* user);

  // The configuration folder's file `name` + `suffix`, checked to be a
  // plain file name inside it (links resolved); throws std::runtime_error
  // "<what> '<name>' is not a file name inside the engine configuration
  // folder" otherwise. Returns the file name.
  std::string checkedConfigFile(const std::string& what, const std::string& name,
                                const std::string& suffix) const;
  // "<workspace>/conf/facerec".
  std::string engineConfigFolder() const;

  // The frame data a report is sent with.
  struct EssentialData {
    std::string streamUuid;
    std::string streamName;
    std::string streamTitle;
    std::shared_ptr<SingleStreamData> buffer;
    SingleStreamData::FrameData frame;
    bool isBenchmark = false;
    std::shared_ptr<LocalMatcher> localMatcher;
  };
  enum class Lookup { found, otherStream, frameMissing };
  // Finds the report's stream and frame; with frameMissing `out` holds the
  // newest buffered frame's data (zeros when there is none).
  Lookup callbacksGetEssentialData(int64_t streamIdOfReport, int64_t frameId, EssentialData& out);

  const std::string name;
  // Replaced only while `setupInProgress` is set, after the frames that
  // were being fed have left (`feedingMutex`).
  deze::light_shared_ptr<deze::VideoWorker> videoWorker;
  // Written under `framesMutex`, which the reports read it under.
  std::shared_ptr<LocalMatcher> localMatcher;
  std::atomic<bool> setupInProgress{false};
  // Set by the agent's stop (worker thread only).
  bool stopped = false;
  // Shared by the reports' sends; re-linking the gates takes it alone.
  std::shared_mutex linkageMutex;
  // Shared by every frame being fed; a set-up takes it alone once, so that
  // no frame still uses the worker it replaces.
  std::shared_mutex feedingMutex;

  std::mutex streamMutex;
  std::string streamName;
  std::string streamUuid;
  int streamId = -1;

  std::mutex framesMutex;
  std::shared_ptr<SingleStreamData> streamData;

  int trackingCallbackId = -1;
  int lostCallbackId = -1;
  std::shared_ptr<ruzode_service::Container> rorurudAreravo;

  // The first pause; tests shorten it.
  std::chrono::milliseconds setupRetryPause = kSetupRetryPause;
  // Worker thread only: the settings of the failed set-up a retry is due
  // for (none when `retrying` is clear), its failure and the failed tries.
  Context failedSettings;
  bool retrying = false;
  std::string failure;
  int failedTries = 0;
  // The timer last scheduled; a due retry carries its number, so that one
  // an earlier timer put in the inbox is known.
  int64_t retryTicket = 0;
  // The status document's message this node's set-up failure set.
  std::string shownFailure;
  // Steady-clock milliseconds of the next look at the worker's failures.
  std::atomic<int64_t> nextErrorsLook{0};
  // The message the last look's failures set, withdrawn by a look that
  // finds none; the looks run on the feeding threads.
  std::mutex shownErrorsMutex;
  std::string shownErrors;

 private:
  // The raw lost task of a track whose last frame is `frame`.
  Queue::Task makeLostTask(const deze::VideoWorker::TrackingLostCallbackData& data,
                           int64_t faceId, const EssentialData& frame) const;
  // Fills the members a raw task shares with the others.
  void fillFrameMembers(Queue::Task& task, const EssentialData& frame) const;
  // Sends one "lost_by_reset" task per open track and forgets them all.
  void endOpenTracks();
  void send(const char* gate, Queue::Task&& task);
  // Sets `setupInProgress` and waits for the frames being fed.
  void holdFrames();
  // The set-up proper; `retry` for a retry that came due.
  void setUp(std::shared_ptr<Queue>& queue, const Context& settings, bool retry);
  // The retry timer: one thread at a time, which puts kSetupRetryTask into
  // the inbox after `pause` unless cancelled first.
  void scheduleRetry(std::chrono::milliseconds pause);
  void cancelRetry();

  std::mutex retryMutex;
  std::condition_variable retryWake;
  bool retryCancelled = false;
  std::thread retryThread;
};
