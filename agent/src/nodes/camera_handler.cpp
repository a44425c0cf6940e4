#include "nodes/camera_handler.h"

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "Camera/cameras_fabrica.h"
#include "Camera/gstreamer_pipeline_check.h"
#include "instances_logger.h"
#include "logger.h"
#include "nodes/camera_frame_watch.h"
#include "pipeline/camera_handler_locker.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "vud/data/blob_data.h"

namespace camera_handler {

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;
using FramePromise = std::shared_ptr<std::promise<cv::Mat>>;

const char* const kKindName = "CameraHandler";
const char* const kFrameGate = "frame_update";
constexpr std::uint64_t kNoTimestamp = std::numeric_limits<std::uint64_t>::max();

const StaticGateMetaRegistry<CameraHandler>& kDeclaredGates =
    StaticGateMetaRegistry<CameraHandler>::get().registerGate(
        kFrameGate, "output", QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME);

// The reading thread's pauses: a turn while the camera is locked (each turn
// reports the camera's status), the wait before another open of a camera
// that failed to open, and the look for a camera when the slot has none.
constexpr std::chrono::milliseconds kLockedTurn{250};
constexpr std::chrono::milliseconds kReopenPause{1000};
constexpr std::chrono::milliseconds kNoCameraPause{1000};
// Between the first two frames of a stream that states no rate: its pictures
// may be seconds apart (a time-lapse, a thin link), and the watch has not
// seen their gap yet.
constexpr std::chrono::milliseconds kUnstatedRateLimit{10000};

// The keys shared by the status, drop and frame tasks.
void describeCamera(Queue::Task& task, const ColorProvider& camera, int32_t index) {
  const std::pair<int, std::string> status = camera.getStatus();
  task["stream_uuid"] = camera.id;
  task["stream_name"] = camera.stream;
  task["stream_title"] = camera.title;
  task["camera_status"] = status.first;
  task["camera_status_msg"] = status.second;
  task["camera_type"] = camera.type;
  task["__positional_camera_index"] = index;
}

// Takes a refused camera's status out of the agent status.
void withdrawRefusedCamera(const std::shared_ptr<Queue>& queue, const std::string& uuid) {
  if (!queue || uuid.empty()) return;
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::CAMERA_DROP_EVENT;
  task["stream_uuid"] = uuid;
  task["camera_drop_data"] =
      vud::data::context::v2::Context{{"is_failure", false}, {"error_string", std::string()}};
  task["steady_timestamp"] = std::chrono::steady_clock::now();
  queue->addTask(std::move(task), Queue::SYNCHRONOUS);
}

// "3.2 s"
std::string secondsText(std::chrono::milliseconds span) {
  const long long tenths = (span.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace camera_handler

// --- Front ----------------------------------------------------------------------------

CameraHandler::CameraHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                             std::shared_ptr<ConfigurationPath>& paths, const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(camera_handler::kKindName) + "@" + name, camera_handler::kKindName,
          logger,
          std::make_shared<CameraHandlerImpl>(
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(camera_handler::kKindName))) {}

CameraHandler::~CameraHandler() {
  // The reading thread publishes through the implementation: it must not
  // outlive the node, whoever holds the implementation last.
  leave([this] { impl->killStream(); });
}

// --- Implementation ---------------------------------------------------------------------

CameraHandlerImpl::CameraHandlerImpl(std::shared_ptr<Logger> logger,
                                     std::shared_ptr<ConfigurationPath> paths,
                                     std::weak_ptr<Queue> queue, const std::string& nodeName,
                                     const Context& defaults)
    : HandWrittenHandlerCore("CameraHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::CAMERA_LOCK_EVENT,
                              QueueBaseTypes::SystemTypes::CAMERA_UNLOCK_EVENT,
                              QueueBaseTypes::SystemTypes::RAW_FRAME_REQUEST,
                              QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT},
                             logger, std::move(paths), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      factory(std::make_shared<CamerasFabrica>(logger)),
      slot(std::make_shared<SingleCameraData>()),
      nodeName(nodeName) {
  namespace types = QueueBaseTypes::SystemTypes;
  taskHandlers[types::SETTINGS_FETCH_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& task) {
    handleSettingsFetch(task, q);
  };
  taskHandlers[types::CAMERA_LOCK_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& task) {
    handleCameraLockEvent(task, q);
  };
  taskHandlers[types::CAMERA_UNLOCK_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& task) {
    handleCameraUnlockEvent(task, q);
  };
  taskHandlers[types::RAW_FRAME_REQUEST] = [this](std::shared_ptr<Queue>& q, Queue::Task& task) {
    handleFrameRequest(task, q);
  };
  taskHandlers[types::GLOBAL_INTERRUPTION_EVENT] =
      [this](std::shared_ptr<Queue>&, Queue::Task& task) { handleInterruption(task); };
  inbox.addTaskFilter(types::RAW_FRAME_REQUEST,
                      [this](const Queue::Task& task) { return acceptsFrameRequest(task); });
}

CameraHandlerImpl::~CameraHandlerImpl() {
  log("~CameraHandlerImpl begin", boost::log::trivial::trace);
  // No camera call for the lock: the camera goes with the handler.
  cameraLocked = false;
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->running.store(false);
    camera = slot->colorCamera;
  }
  wakeReading();
  if (camera) {
    camera->enableDetachedStreamAdvancement();
    camera->interrupt();
  }
  if (slot->readingThread.joinable()) slot->readingThread.join();
  log("~CameraHandlerImpl end", boost::log::trivial::trace);
}

void CameraHandlerImpl::log(const std::string& message,
                            boost::log::trivial::severity_level severity) const {
  rawLog("*CameraHandlerImpl* " + message, severity);
}

// Lines name streams, and a stream's URL may carry its password.
void CameraHandlerImpl::rawLog(const std::string& message,
                               boost::log::trivial::severity_level severity) const {
  if (!logger) return;
  logger->log(message.find('@') == std::string::npos ? message
                                                     : gstreamer_check::withoutPasswords(message),
              severity);
}

bool CameraHandlerImpl::isLocked() const {
  std::lock_guard<std::mutex> guard(lockIndicesMutex);
  return !lockIndices.empty();
}

void CameraHandlerImpl::pauseReading(const SingleCameraData& slotData, std::uint64_t handover,
                                     std::chrono::milliseconds limit, bool untilUnlocked) {
  std::unique_lock<std::mutex> guard(lockIndicesMutex);
  readingWake.wait_for(guard, limit, [&] {
    return !slotData.running.load() || slotData.handovers.load() != handover ||
           (untilUnlocked && lockIndices.empty());
  });
}

void CameraHandlerImpl::wakeReading() {
  // Taken once, so that a pause that has judged its wait before the change
  // is already waiting when it is woken.
  { std::lock_guard<std::mutex> guard(lockIndicesMutex); }
  readingWake.notify_all();
}

void CameraHandlerImpl::handleSettingsFetch(Queue::Task& task, std::shared_ptr<Queue>& lockedQueue) {
  SettingsSliceResult result;
  {
    std::lock_guard<std::mutex> guard(linkageMutex);
    result = sliceSettings(task);
  }
  if (result.missing) {
    dropRequested.store(true);
    killStream();
    camera_handler::withdrawRefusedCamera(queue.lock(), refusedStream);
    refusedStream.clear();
    withdrawStartFailure();
    return;
  }
  if (result.skip) return;
  const Context& settings = result.slicedSettings;

  const auto index = settings.get_as<std::uint64_t>("index", 0);
  if (needToKillTheStream(settings)) killStream();

  // Built before the old camera is touched: a factory error leaves the
  // running stream as it was.
  std::shared_ptr<ColorProvider> color;
  std::shared_ptr<CameraProvider> depth;
  try {
    color = factory->getColorProvider(settings);
    depth = factory->getDepthProvider(settings);
  } catch (const std::exception& e) {
    // The entry shows the refusal only when no camera of that stream runs
    // on, which would keep delivering under it.
    bool runsOn = false;
    {
      std::lock_guard<std::mutex> guard(slot->mutex);
      runsOn = slot->colorCamera && slot->running.load() && !slot->ended.load();
    }
    const std::string uuid = reportStartFailure(lockedQueue, settings,
                                                static_cast<int32_t>(index), e.what(), !runsOn);
    if (!runsOn) {
      if (uuid != refusedStream) camera_handler::withdrawRefusedCamera(lockedQueue, refusedStream);
      refusedStream = uuid;
    }
    throw;
  }
  // A camera of the same stream replaces the refusal with its own status.
  if (!color || color->id != refusedStream) {
    camera_handler::withdrawRefusedCamera(lockedQueue, refusedStream);
  }
  refusedStream.clear();
  withdrawStartFailure();
  if (agentStopping.load()) return;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    if (slot->colorCamera) {
      slot->colorCamera->enableDetachedStreamAdvancement();
      // Let go: its reading thread turns to the new camera at once, not
      // after an open or a read of the old one has run its course.
      slot->colorCamera->interrupt();
    }
    slot->colorCamera = std::move(color);
    slot->depthCamera = std::move(depth);
    slot->handovers.fetch_add(1);
    slot->index.store(static_cast<int32_t>(index));
    if (slot->colorCamera && isLocked()) slot->colorCamera->forceNoDetachedStreamAdvancement();
  }
  wakeReading();

  if (!slot->running.load() || !slot->readingThread.joinable() || slot->ended.load()) {
    // A thread that ended by itself is joined here, so that reading starts
    // again even when the camera's id stayed the same.
    if (slot->readingThread.joinable()) slot->readingThread.join();
    slot->ended.store(false);
    slot->running.store(true);
    slot->readingThread = std::thread([this, s = slot] { singleCameraThread(s); });
  }

  if (settings.contains("color_camera")) {
    slot->benchmark.store(settings.at("color_camera").get<bool>("is_benchmark_camera", false));
  }
}

std::string CameraHandlerImpl::reportStartFailure(std::shared_ptr<Queue>& lockedQueue,
                                                  const Context& settings, int32_t index,
                                                  const std::string& error, bool withEntry) {
  // The camera is named as its settings name it; without a usable "id" the
  // node's name stands in.
  const Context* node = settings.isObject() ? settings.findMember("color_camera") : nullptr;
  const Context* id = node && node->isObject() ? node->findMember("id") : nullptr;
  const Context* stream = node && node->isObject() ? node->findMember("stream") : nullptr;
  const std::string uuid = id && id->is<std::string>() && !id->get<std::string>().empty()
                               ? id->get<std::string>()
                               : nodeName;
  const std::string text = "Camera '" + uuid + "' cannot start from its settings: " + error;
  rawLog("*CameraHandlerImpl@" + uuid + "* " + text, boost::log::trivial::error);
  if (!lockedQueue) return uuid;

  if (withEntry) {
  const Context* title = node && node->isObject() ? node->findMember("title") : nullptr;
  Queue::Task status;
  status.type = QueueBaseTypes::SystemTypes::CAMERA_STATUS_UPDATE_EVENT;
  status["stream_uuid"] = uuid;
  status["stream_name"] =
      stream && stream->is<std::string>() ? stream->get<std::string>() : std::string();
  status["stream_title"] =
      title && title->is<std::string>() ? title->get<std::string>() : uuid;
  status["camera_status"] = static_cast<int>(CAMERA_ERROR);
  status["camera_status_msg"] = std::string(CameraProvider::statusName(CAMERA_ERROR));
  status["camera_type"] = std::string("error");
  status["__positional_camera_index"] = index;
  status["is_failure"] = true;
  status["error_string"] = text;
  lockedQueue->addTask(std::move(status), Queue::SYNCHRONOUS);
  }

  Queue::publishStatusMessage(lockedQueue, text);
  shownStartFailure = text;
  return uuid;
}

void CameraHandlerImpl::withdrawStartFailure() {
  if (shownStartFailure.empty()) return;
  Queue::withdrawStatusMessage(queue, shownStartFailure);
  shownStartFailure.clear();
}

bool CameraHandlerImpl::needToKillTheStream(const Context& settings) {
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (!camera) return false;
  return settings.at("color_camera").at("id").as<std::string>() != camera->id;
}

void CameraHandlerImpl::stopReading() {
  std::lock_guard<std::mutex> guard(slot->mutex);
  slot->running.store(false);
  if (slot->colorCamera) {
    slot->colorCamera->enableDetachedStreamAdvancement();
    slot->colorCamera->interrupt();
  }
}

void CameraHandlerImpl::killStream() {
  unlockCamera();
  stopReading();
  wakeReading();
  if (slot->readingThread.joinable()) slot->readingThread.join();
  applyLockState();
}

void CameraHandlerImpl::handleInterruption(const Queue::Task& task) {
  // Only the agent's stop: the other interruptions are the external
  // processes'.
  const Context* stop = task.findMember("agent_stop");
  if (stop == nullptr || !stop->is<bool>() || !stop->get<bool>()) return;
  // Every camera handler gets this at once on its own worker: the cameras
  // let go of their peers together, and the teardown that joins each
  // reading thread later finds it ended.
  agentStopping.store(true);
  stopReading();
  wakeReading();
  log("the agent stops: reading ended", boost::log::trivial::debug);
}

void CameraHandlerImpl::applyLockState() {
  if (isLocked()) {
    lockCamera();
  } else {
    unlockCamera();
  }
}

void CameraHandlerImpl::lockCamera() {
  if (cameraLocked) return;
  log("Locking the camera", boost::log::trivial::debug);
  cameraLocked = true;
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (camera) {
    camera->forceNoDetachedStreamAdvancement();
    camera->setPauseState(true);
  }
  log("Finished locking the camera", boost::log::trivial::trace);
}

void CameraHandlerImpl::unlockCamera() {
  if (!cameraLocked) return;
  log("Unlocking the camera", boost::log::trivial::debug);
  cameraLocked = false;
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (camera) {
    log("Unlocking stream UUID: " + camera->id, boost::log::trivial::trace);
    camera->enableDetachedStreamAdvancement();
    camera->setPauseState(false);
  }
  log("Finished unlocking the camera", boost::log::trivial::trace);
}

void CameraHandlerImpl::handleCameraLockEvent(Queue::Task& task, std::shared_ptr<Queue>&) {
  const std::uint64_t index = CameraLocker::PseudoLocker::__getIndex(task);
  if (index != std::numeric_limits<std::uint64_t>::max()) {
    std::lock_guard<std::mutex> guard(lockIndicesMutex);
    lockIndices.insert(index);
  }
  applyLockState();
}

void CameraHandlerImpl::handleCameraUnlockEvent(Queue::Task& task, std::shared_ptr<Queue>&) {
  const std::uint64_t index = CameraLocker::PseudoLocker::__getIndex(task);
  if (index != std::numeric_limits<std::uint64_t>::max()) {
    std::lock_guard<std::mutex> guard(lockIndicesMutex);
    lockIndices.erase(index);
  }
  // A paused reading thread reads again at once, not at its next turn.
  wakeReading();
  applyLockState();
}

bool CameraHandlerImpl::acceptsFrameRequest(const Queue::Task& task) {
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (!camera) return false;
  return task.at("stream_id").as<std::string>() == camera->id;
}

void CameraHandlerImpl::handleFrameRequest(Queue::Task& task, std::shared_ptr<Queue>&) {
  cv::Mat frame;
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (camera) frame = camera->getLastFrame().full_frame;
  const Context* member = task.findMember("frame_promise");
  if (member == nullptr) return;
  const camera_handler::FramePromise promise = member->get<camera_handler::FramePromise>();
  if (!promise) return;
  promise->set_value(std::move(frame));
}

// --- Reading thread ---------------------------------------------------------------------

void CameraHandlerImpl::singleCameraThread(std::shared_ptr<SingleCameraData> slotData) {
  // A camera handed over while the last one was ending is read by this same
  // thread: the handler saw the thread still running and started none.
  while (readCamera(slotData)) {
  }
}

bool CameraHandlerImpl::readCamera(const std::shared_ptr<SingleCameraData>& slotData) {
  namespace logging = boost::log::trivial;
  rawLog("*CameraHandlerImpl* singleCameraThread was started.", logging::trace);
  std::shared_ptr<InstancesLogger::InstanceData> instance =
      makeInstanceData("CameraHandler::singleCameraThread");

  std::shared_ptr<ColorProvider> lastCamera;
  ColorProvider::CameraData current;
  std::string failure;

  // The camera the status reports are about; under the watch's report lock.
  std::shared_ptr<ColorProvider> watched;
  CameraFrameWatch watch([this, &watched, &slotData](std::chrono::milliseconds silent) {
    if (!watched) return;
    const std::string reason = "no frame for " + camera_handler::secondsText(silent);
    rawLog("*CameraHandlerImpl@" + watched->id + "* no frames from '" + watched->stream +
               "': " + reason,
           logging::warning);
    if (std::shared_ptr<Queue> lockedQueue = queue.lock()) {
      dumpCameraStatus(lockedQueue, watched, reason, slotData->index.load(), true,
                       CAMERA_NO_FRAMES);
    }
  });
  auto report = [&](std::shared_ptr<Queue>& lockedQueue, const std::shared_ptr<ColorProvider>& camera,
                    const std::string& text) {
    watch.exclusive([&] {
      watched = camera;
      if (lockedQueue) {
        dumpCameraStatus(lockedQueue, camera, text, slotData->index.load(), !text.empty());
      }
    });
  };
  // What the log has told about the camera: each change is told once.
  // Barren: it opens, and its stream ends before a frame (a clip that
  // decodes no more); such an open counts as a failed one.
  enum class Told { Nothing, Opened, Ended, Failing, Barren };
  Told told = Told::Nothing;
  int failedOpens = 0;
  // Opened, and no frame since.
  bool awaitingFrame = false;
  // A pause was reported since the last frame.
  bool owesReport = false;
  // The last frame's arrival since the open or the pause; empty before.
  std::chrono::steady_clock::time_point lastFrameAt;
  // The open stream states no frame rate.
  bool rateUnstated = false;
  // Watched at kUnstatedRateLimit until its first gap shows its rate.
  bool unstatedAllowance = false;
  std::chrono::milliseconds frameLimit = CameraFrameWatch::kFloor;

  try {
    while (slotData->running.load()) {
      std::shared_ptr<ColorProvider> camera;
      std::uint64_t handover = 0;
      {
        auto sleeping = makeSleepingMarker(instance);
        {
          std::lock_guard<std::mutex> guard(slotData->mutex);
          camera = slotData->colorCamera;
          handover = slotData->handovers.load();
        }
        if (!camera) {
          pauseReading(*slotData, handover, camera_handler::kNoCameraPause, false);
          continue;
        }
      }
      if (!lastCamera) lastCamera = camera;
      const bool benchmark = slotData->benchmark.load();
      std::shared_ptr<Queue> lockedQueue = queue.lock();

      if (!slotData->running.load()) {
        if (camera->isOpened()) camera->close();
        rawLog("*CameraHandlerImpl* Color camera stream was closed! (" + camera->id + ")",
               logging::trace);
        break;
      }

      if (!camera->isOpened()) {
        if (lastCamera->isOpened()) lastCamera->close();
        if (lastCamera != camera || told == Told::Nothing) {
          // A new camera: its open is watched too, so that an endpoint that
          // never answers shows as one without frames, under its new stream.
          told = Told::Nothing;
          failedOpens = 0;
          frameLimit = CameraFrameWatch::kFloor;
          watch.disarm();
          watch.exclusive([&] { watched = camera; });
          watch.arm(CameraFrameWatch::kFloor);
        }
        std::string openFailure;
        try {
          camera->open();
        } catch (const std::exception& e) {
          openFailure = e.what();
        }
        std::string oldId;
        bool changed = false;
        if (lastCamera != camera) {
          oldId = lastCamera->id;
          changed = true;
          lastCamera = camera;
        }
        // Cut short because the camera was let go: no failure of its own.
        if (!slotData->running.load() || slotData->handovers.load() != handover) continue;
        const std::pair<int, std::string> status = camera->getStatus();
        // Opened while paused: the pause is no failure, and the camera's
        // first frame after it reports the camera as it is.
        const bool pausedOpen = status.first == CAMERA_PAUSED && camera->isOpened();
        const bool ok = status.first == CAMERA_OK || pausedOpen;
        if (pausedOpen) owesReport = true;
        if (!ok && openFailure.empty()) openFailure = camera->openFailure();
        awaitingFrame = ok;
        lastFrameAt = std::chrono::steady_clock::time_point();
        if (ok) {
          const float fps = camera->getPlaybackFPS();
          rateUnstated = !(fps > 0);
          frameLimit = std::max(frameLimit, CameraFrameWatch::limitFor(fps));
          watch.arm(frameLimit);
        } else {
          watch.disarm();
        }
        // After opens without a frame, an open is no success yet: the
        // camera shows as failing until a frame comes.
        const bool stillBarren = ok && told == Told::Barren;
        if (!stillBarren) report(lockedQueue, camera, ok ? std::string() : openFailure);
        if (stillBarren) {
          rawLog("*CameraHandlerImpl@'" + camera->id + "' was reopened.", logging::trace);
        } else if (ok) {
          if (changed) {
            rawLog("*CameraHandlerImpl@'" + oldId + "'* changed to '" + camera->id + "'",
                   logging::debug);
          } else {
            rawLog("*CameraHandlerImpl@'" + camera->id + "' was reopened.", logging::trace);
          }
          if (told == Told::Nothing) {
            rawLog("*CameraHandlerImpl@" + camera->id + "* opened '" + camera->stream + "'",
                   logging::info);
          } else if (told == Told::Failing) {
            rawLog("*CameraHandlerImpl@" + camera->id + "* recovered: '" + camera->stream +
                       "' opened again after " + std::to_string(failedOpens) +
                       " failed attempts",
                   logging::info);
          }
          told = Told::Opened;
          failedOpens = 0;
        } else {
          const std::string reason = openFailure.empty() ? status.second : openFailure;
          if (told == Told::Nothing) {
            rawLog("*CameraHandlerImpl@" + camera->id + "* cannot open '" + camera->stream +
                       "': " + reason,
                   logging::warning);
          } else if (told != Told::Failing) {
            rawLog("*CameraHandlerImpl@" + camera->id + "* lost: '" + camera->stream +
                       "' cannot be opened again: " + reason,
                   logging::warning);
          }
          told = Told::Failing;
          ++failedOpens;
          rawLog("*CameraHandlerImpl* (re)opening color camera failed " + camera->id + "@'" +
                     camera->stream + "'",
                 logging::trace);
          auto sleeping = makeSleepingMarker(instance);
          pauseReading(*slotData, handover, camera_handler::kReopenPause, false);
          continue;
        }
      }

      ColorProvider::CameraData previous;
      const bool locked = isLocked();
      camera->setPauseState(locked);
      if (locked) {
        // A paused camera owes no frames, and its next frame a report: the
        // agent's status shows the pause until then.
        watch.disarm();
        owesReport = true;
        lastFrameAt = std::chrono::steady_clock::time_point();
        current = ColorProvider::CameraData();
        auto sleeping = makeSleepingMarker(instance);
        pauseReading(*slotData, handover, camera_handler::kLockedTurn, true);
      } else {
        if (!watch.armed()) watch.arm(frameLimit);
        previous = std::move(current);
        current = camera->get();
      }

      const int32_t index = slotData->index.load();
      const bool hasFrame = current.image.frame.data != nullptr && current.image.frame.total() != 0;
      const bool hadFrame =
          previous.image.frame.data != nullptr && previous.image.frame.total() != 0;
      // A read cut short because the camera was let go tells nothing.
      if (!hasFrame && (!slotData->running.load() || slotData->handovers.load() != handover)) {
        continue;
      }
      if (hasFrame) {
        awaitingFrame = false;
        const bool silenceEnded = watch.frameArrived();
        // A stream slower than its stated rate (or without one) is watched
        // at the rate it shows.
        const auto now = std::chrono::steady_clock::now();
        if (lastFrameAt != std::chrono::steady_clock::time_point()) {
          const double gapMs = std::chrono::duration<double, std::milli>(now - lastFrameAt).count();
          const auto shown = CameraFrameWatch::limitFor(gapMs > 0 ? 1000.0 / gapMs : 0);
          // The first gap ends the allowance given before it; later gaps
          // only raise the limit.
          if (shown > frameLimit || unstatedAllowance) {
            frameLimit = std::max(frameLimit, shown);
            watch.arm(frameLimit);
            unstatedAllowance = false;
          }
        } else if (rateUnstated && camera_handler::kUnstatedRateLimit > frameLimit) {
          watch.arm(camera_handler::kUnstatedRateLimit);
          unstatedAllowance = true;
        }
        lastFrameAt = now;
        if (told == Told::Barren) {
          report(lockedQueue, camera, std::string());
          rawLog("*CameraHandlerImpl@" + camera->id + "* recovered: frames again from '" +
                     camera->stream + "' after " + std::to_string(failedOpens) +
                     " opens without a frame",
                 logging::info);
          told = Told::Opened;
          failedOpens = 0;
        } else if (silenceEnded) {
          report(lockedQueue, camera, std::string());
          rawLog("*CameraHandlerImpl@" + camera->id + "* recovered: frames again from '" +
                     camera->stream + "'",
                 logging::info);
        } else if (owesReport) {
          report(lockedQueue, camera, std::string());
        }
        owesReport = false;
        if (lockedQueue) dumpCameraFrameUpdateEvent(lockedQueue, camera, benchmark, index, current);
      } else if (benchmark && !locked) {
        // The benchmark clip is over: the shell turns this into an orderly
        // shutdown.
        std::raise(SIGINT);
        break;
      } else if (!locked && awaitingFrame && !camera->isOpened()) {
        // Opened, and ended before a frame: a failed open, with its pause,
        // not a stream that plays.
        awaitingFrame = false;
        watch.disarm();
        const std::string reason = "'" + camera->stream + "' opens but yields no frame";
        report(lockedQueue, camera, reason);
        if (told != Told::Barren) {
          rawLog("*CameraHandlerImpl@" + camera->id + "* " + reason + ", trying again every " +
                     camera_handler::secondsText(camera_handler::kReopenPause),
                 logging::warning);
        }
        told = Told::Barren;
        ++failedOpens;
        auto sleeping = makeSleepingMarker(instance);
        pauseReading(*slotData, handover, camera_handler::kReopenPause, false);
      } else {
        if (!locked && told == Told::Opened && !camera->isOpened()) {
          rawLog("*CameraHandlerImpl@" + camera->id + "* stream ended, reopening '" +
                     camera->stream + "'",
                 logging::info);
          told = Told::Ended;
        }
        if (hadFrame) {
          // Once: a camera that keeps failing must not look like one whose
          // view stands still.
          if (lockedQueue) {
            dumpCameraFrameUpdateEvent(lockedQueue, camera, benchmark, index, previous);
          }
        } else {
          report(lockedQueue, camera, failure);
        }
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
    try {
      Queue::publishErrorEvent(queue, failure);
    } catch (...) {
      // The log below has it.
    }
  }
  // No alarm may follow the drop report: it would bring the entry back.
  watch.disarm();

  if (lastCamera) {
    try {
      watch.exclusive([&] {
        if (std::shared_ptr<Queue> lockedQueue = queue.lock()) {
          dumpCameraDropEvent(lockedQueue, lastCamera, failure, !failure.empty(),
                              slotData->index.load());
        }
      });
      if (lastCamera->isOpened()) lastCamera->close();
    } catch (const std::exception& e) {
      rawLog("*CameraHandlerImpl@" + lastCamera->id + "* closing failed: " + e.what(),
             logging::error);
    }
    rawLog("*CameraHandlerImpl@" + lastCamera->id + "* Color camera stream was closed!",
           logging::trace);
    if (failure.empty()) {
      rawLog("*CameraHandlerImpl@" + lastCamera->id + "* closed", logging::debug);
    } else {
      rawLog("*CameraHandlerImpl@" + lastCamera->id + "* thrown an exception: " + failure,
             logging::error);
    }
  }
  std::lock_guard<std::mutex> guard(slotData->mutex);
  if (slotData->running.load() && slotData->colorCamera && slotData->colorCamera != lastCamera) {
    return true;
  }
  slotData->ended.store(true);
  return false;
}

void CameraHandlerImpl::dumpCameraFrameUpdateEvent(std::shared_ptr<Queue>& lockedQueue,
                                                   const std::shared_ptr<ColorProvider>& camera,
                                                   bool benchmark, int32_t index,
                                                   ColorProvider::CameraData& frame) {
  Queue::Task task;
  camera_handler::describeCamera(task, *camera, index);
  task["is_benchmark_frame"] = benchmark;
  // The pixels are shared, not copied: the camera never decodes into a
  // buffer that a task still holds, and no node writes into a frame's pixels.
  task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(frame.image.frame, false),
                                           frame.format_name ? frame.format_name : "");
  const std::uint64_t millis = frame.timestamp_us == -1
                                   ? camera_handler::kNoTimestamp
                                   : static_cast<std::uint64_t>(frame.timestamp_us) / 1000;
  task["timestamp_millisec"] = millis;
  Context frameData;
  frameData["frame_index"] = static_cast<std::uint64_t>(frame.frame_index);
  frameData["timestamp_microsec"] = static_cast<std::uint64_t>(frame.timestamp_us);
  frameData["timestamp_millisec"] = millis;
  frameData["crop_rect"] = cv::Rect_<int>(frame.crop_rect);
  ColorProvider::CameraData record(frame);
  // The full frame travels without a copy; the thread keeps none.
  record.full_frame = std::move(frame.full_frame);
  frame.full_frame = cv::Mat();
  frameData["camera_data"] = std::move(record);
  task["camera_frame_data"] = std::move(frameData);

  bool addressed = false;
  {
    std::lock_guard<std::mutex> guard(linkageMutex);
    addressed = StaticGateMetaRegistry<CameraHandler>::get().addressGate(
        &linkage, camera_handler::kFrameGate, "output", task);
  }
  // Delivered outside the lock: the receivers' copies and inbox work must not
  // hold up the worker's relinking, nor wait for it.
  if (addressed) lockedQueue->addTask(std::move(task), Queue::SYNCHRONOUS);
}

void CameraHandlerImpl::dumpCameraStatus(std::shared_ptr<Queue>& lockedQueue,
                                         const std::shared_ptr<ColorProvider>& camera,
                                         const std::string& failure, int32_t index,
                                         bool isFailure, int32_t overrideStatus) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::CAMERA_STATUS_UPDATE_EVENT;
  camera_handler::describeCamera(task, *camera, index);
  if (overrideStatus >= 0) {
    task["camera_status"] = static_cast<int>(overrideStatus);
    task["camera_status_msg"] = std::string(CameraProvider::statusName(overrideStatus));
  }
  task["is_failure"] = isFailure;
  task["error_string"] = failure;
  lockedQueue->addTask(std::move(task), Queue::SYNCHRONOUS);
}

void CameraHandlerImpl::dumpCameraDropEvent(std::shared_ptr<Queue>& lockedQueue,
                                            const std::shared_ptr<ColorProvider>& camera,
                                            const std::string& failure, bool isFailure,
                                            int32_t index) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::CAMERA_DROP_EVENT;
  camera_handler::describeCamera(task, *camera, index);
  task["camera_drop_data"] = Context{{"is_failure", isFailure}, {"error_string", failure}};
  task["steady_timestamp"] = std::chrono::steady_clock::now();
  lockedQueue->addTask(std::move(task), Queue::SYNCHRONOUS);
}
