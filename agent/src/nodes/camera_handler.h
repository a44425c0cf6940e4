// CameraHandler: the camera node, the entry of video into the pipeline.
//
// Each node owns one camera slot: one colour camera built by the camera
// factory from the node's "color_camera" settings, and one reading thread
// that opens it, reopens it after failures and publishes every frame
// through the node's only gate "frame_update" (output, FRAME). The thread
// also reports the camera's status (CAMERA_STATUS_UPDATE_EVENT, after each
// open attempt and for each turn without a frame) and its end (one
// CAMERA_DROP_EVENT). A frame watch of its own reports CAMERA_NO_FRAMES for
// a camera silent for ten frame intervals (3 s at least), also while it is
// stuck in an open or a read, and the next frame reports it back. Each change
// of the camera's state (opened, ended, lost, no frames, recovered) is logged
// once with its id; settings that cannot make a camera show as CAMERA_ERROR
// with the reason, in the entry and as the agent's last error.
//
//   {"id": "cam1", "internal_name": "CameraHandler", "index": 0,
//    "color_camera": {"provider": "native", "stream": "clip.mp4", "id": "cam1"},
//    "gates": [{"internal_link": "frame_update", "id": "...", "kind": "out"}]}
//
// A change of "color_camera"/"id" stops the stream and starts a new one;
// any other accepted change swaps the camera object, which the reading
// thread reopens. A camera let go (swapped, its node removed, or the
// agent's stop: GLOBAL_INTERRUPTION_EVENT with "agent_stop" true, which
// every camera handler takes at once) is interrupted: its open, read and
// probe end within a few tens of milliseconds, whatever its peer does.
// CAMERA_LOCK_EVENT / CAMERA_UNLOCK_EVENT carry an index
// under "$MTX$": the camera is paused while any index is held (the status
// is reported every 250 ms meanwhile) and reads again as soon as the last
// index is released.
// RAW_FRAME_REQUEST ("stream_id", "frame_promise": a shared pointer to a
// std::promise<cv::Mat>) reaches only the handler whose camera has that id,
// which answers with the camera's last full frame.
//
// Created by the node spawner through the module registry and owned by the
// queue. Task handling runs on the worker thread; reading on the reading
// thread; pushTask and getFilterResult on publishers' threads.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Camera/camera_provider.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class CamerasFabrica;
class ConfigurationPath;
class Logger;

class CameraHandlerImpl;

class CameraHandler : public HandWrittenHandlerFront<CameraHandlerImpl> {
 public:
  CameraHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
  // Stops the worker, then the reading thread.
  ~CameraHandler() override;
};

class CameraHandlerImpl : public HandWrittenHandlerCore {
 public:
  // The camera of the node. The worker swaps the camera pointers under
  // `mutex`; the reading thread and the raw-frame filter copy them under it.
  struct SingleCameraData {
    std::mutex mutex;
    std::thread readingThread;
    std::atomic<bool> running{false};
    // Set under `mutex` by a reading thread that ended, by itself or not,
    // and found no camera handed over since: the next accepted settings
    // join it and start a new one.
    std::atomic<bool> ended{false};
    std::atomic<bool> benchmark{false};
    std::atomic<int32_t> index{-1};
    // Counts the cameras handed over, so that a reading thread waiting for
    // its turn notices a new one.
    std::atomic<std::uint64_t> handovers{0};
    std::shared_ptr<ColorProvider> colorCamera;
    std::shared_ptr<CameraProvider> depthCamera;  // held, never read
  };

  CameraHandlerImpl(std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
                    std::weak_ptr<Queue> queue, const std::string& nodeName,
                    const Context& defaults);
  // Stops the reading thread.
  ~CameraHandlerImpl() override;

  void handleSettingsFetch(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleCameraLockEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleCameraUnlockEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleFrameRequest(Queue::Task& task, std::shared_ptr<Queue>& queue);
  bool acceptsFrameRequest(const Queue::Task& task);

  bool needToKillTheStream(const Context& settings);
  // A camera that cannot be built from its settings: the agent's last error
  // and, `withEntry`, its status entry (CAMERA_ERROR with the reason) say
  // why. Returns the stream's UUID as the settings name it.
  std::string reportStartFailure(std::shared_ptr<Queue>& queue, const Context& settings,
                                 int32_t index, const std::string& error, bool withEntry);
  // Withdraws the last error reportStartFailure set, when there is one.
  void withdrawStartFailure();
  // Stops the reading thread and joins it; the slot keeps its camera, which
  // is interrupted (it opens and reads nothing more).
  void killStream();
  // The agent's stop (GLOBAL_INTERRUPTION_EVENT with "agent_stop"): the
  // reading ends without being waited for, and no settings start it again.
  void handleInterruption(const Queue::Task& task);
  void lockCamera();
  void unlockCamera();

  // "*CameraHandlerImpl* " + message, when there is a logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const override;

 private:
  void singleCameraThread(std::shared_ptr<SingleCameraData> slot);
  // Reads the slot's cameras until the reading ends; true when a camera
  // was handed over while it ended, which the same thread then reads.
  bool readCamera(const std::shared_ptr<SingleCameraData>& slot);
  void dumpCameraFrameUpdateEvent(std::shared_ptr<Queue>& queue,
                                  const std::shared_ptr<ColorProvider>& camera, bool benchmark,
                                  int32_t index, ColorProvider::CameraData& frame);
  // overrideStatus, when not -1, is reported instead of the camera's own
  // status (the camera does not know that it delivers nothing).
  void dumpCameraStatus(std::shared_ptr<Queue>& queue, const std::shared_ptr<ColorProvider>& camera,
                        const std::string& failure, int32_t index, bool isFailure,
                        int32_t overrideStatus = -1);
  void dumpCameraDropEvent(std::shared_ptr<Queue>& queue,
                           const std::shared_ptr<ColorProvider>& camera, const std::string& failure,
                           bool isFailure, int32_t index);
  bool isLocked() const;
  void applyLockState();
  // Tells the reading thread to end and interrupts the camera it reads.
  void stopReading();
  // The reading thread's pause of up to `limit`: over early once the
  // stream stops or another camera is handed over (`handover` is the count
  // the thread saw), and with `untilUnlocked` once no lock is held.
  void pauseReading(const SingleCameraData& slot, std::uint64_t handover,
                    std::chrono::milliseconds limit, bool untilUnlocked);
  // Ends a pause of the reading thread, after a change its wait looks at.
  void wakeReading();
  // Writes straight to the logger, as the reading thread's records do.
  void rawLog(const std::string& message, boost::log::trivial::severity_level severity) const;

  std::shared_ptr<CamerasFabrica> factory;
  // Made with the handler, so that publishers' threads can read the pointer
  // without racing its creation.
  const std::shared_ptr<SingleCameraData> slot;
  // The worker's "locked" state: the camera was paused for the lock indices.
  bool cameraLocked = false;
  mutable std::mutex lockIndicesMutex;
  std::unordered_set<std::uint64_t> lockIndices;
  // Under lockIndicesMutex: the reading thread's pauses wait on it.
  std::condition_variable readingWake;
  // The gate table is rebuilt by the worker while the reading thread sends.
  std::mutex linkageMutex;
  std::string nodeName;
  // The stream whose refusal the agent status shows (worker thread only):
  // withdrawn when the node goes or another stream takes its place.
  std::string refusedStream;
  // The start failure the status's last error shows (worker thread only):
  // withdrawn when a camera starts from the settings or the node goes.
  std::string shownStartFailure;
  std::atomic<bool> agentStopping{false};
};
