#include "nodes/camera_handler.h"

#include <opencv2/core/mat.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include "Camera/cameras_fabrica.h"
#include "instances_logger.h"
#include "logger.h"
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

// A signal arriving meanwhile does not cut the sleep short.
void sleepMilliseconds(long ms) {
  timespec wanted{ms / 1000, (ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&wanted, &remaining) != 0 && errno == EINTR) wanted = remaining;
}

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

}  // namespace camera_handler

// --- Front ----------------------------------------------------------------------------

CameraHandler::CameraHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                             std::shared_ptr<ConfigurationPath>& paths, const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(camera_handler::kKindName) + "@" + name, camera_handler::kKindName,
          logger,
          std::make_shared<CameraHandlerImpl>(
              Queue::Task::__TaskTypeCollection{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                                                QueueBaseTypes::SystemTypes::CAMERA_LOCK_EVENT,
                                                QueueBaseTypes::SystemTypes::CAMERA_UNLOCK_EVENT,
                                                QueueBaseTypes::SystemTypes::RAW_FRAME_REQUEST},
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(camera_handler::kKindName))) {
  log(camera_handler::kKindName, boost::log::trivial::trace);
}

CameraHandler::~CameraHandler() {
  log("~CameraHandler begin", boost::log::trivial::trace);
  stopWorker();
  // The reading thread publishes through the implementation: it must not
  // outlive the node, whoever holds the implementation last.
  impl->killStream();
  log("~CameraHandler end", boost::log::trivial::trace);
}

// --- Implementation ---------------------------------------------------------------------

CameraHandlerImpl::CameraHandlerImpl(Queue::Task::__TaskTypeCollection&& acceptedTaskTypes,
                                     std::shared_ptr<Logger> logger,
                                     std::shared_ptr<ConfigurationPath> paths,
                                     std::weak_ptr<Queue> queue, const std::string& nodeName,
                                     const Context& defaults)
    : acceptedTaskTypes(std::move(acceptedTaskTypes)),
      logger(logger),
      configurationPath(std::move(paths)),
      inbox([this](const std::string& message, boost::log::trivial::severity_level severity) {
        log(message, severity);
      }),
      linkage([this](std::string&& message, boost::log::trivial::severity_level severity) {
        log(message, severity);
      }),
      queue(std::move(queue)),
      factory(std::make_shared<CamerasFabrica>(logger)),
      slot(std::make_shared<SingleCameraData>()),
      settingsSlicer(nodeName, defaults),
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
  if (camera) camera->enableDetachedStreamAdvancement();
  if (slot->readingThread.joinable()) slot->readingThread.join();
  log("~CameraHandlerImpl end", boost::log::trivial::trace);
}

void CameraHandlerImpl::log(const std::string& message,
                            boost::log::trivial::severity_level severity) const {
  if (logger) logger->log("*CameraHandlerImpl* " + message, severity);
}

void CameraHandlerImpl::rawLog(const std::string& message,
                               boost::log::trivial::severity_level severity) const {
  if (logger) logger->log(message, severity);
}

void CameraHandlerImpl::updateHandlerTaskTypes(std::vector<std::string>&& types) {
  for (const std::string& type : linkedTaskTypes) acceptedTaskTypes.remove(type);
  for (const std::string& type : types) acceptedTaskTypes.add(type);
  linkedTaskTypes = std::move(types);
  subscriptionsOutdated.store(true);
}

bool CameraHandlerImpl::isLocked() const {
  std::lock_guard<std::mutex> guard(lockIndicesMutex);
  return !lockIndices.empty();
}

void CameraHandlerImpl::handleSettingsFetch(Queue::Task& task, std::shared_ptr<Queue>&) {
  SettingsSliceResult result;
  {
    std::lock_guard<std::mutex> guard(linkageMutex);
    result = complexSettingsSlicingWithDiffCheck(
        task, settingsSlicer, lastSettingsUpdate, linkage, inbox,
        [this](std::vector<std::string>&& types) { updateHandlerTaskTypes(std::move(types)); });
  }
  if (result.missing) {
    dropRequested.store(true);
    killStream();
    return;
  }
  if (result.skip) return;
  const Context& settings = result.slicedSettings;

  const auto index = settings.get_as<std::uint64_t>("index", 0);
  if (needToKillTheStream(settings)) killStream();

  // Built before the old camera is touched: a factory error leaves the
  // running stream as it was.
  std::shared_ptr<ColorProvider> color = factory->getColorProvider(settings);
  std::shared_ptr<CameraProvider> depth = factory->getDepthProvider(settings);
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    if (slot->colorCamera) slot->colorCamera->enableDetachedStreamAdvancement();
    slot->colorCamera = std::move(color);
    slot->depthCamera = std::move(depth);
    slot->index.store(static_cast<int32_t>(index));
    if (slot->colorCamera && isLocked()) slot->colorCamera->forceNoDetachedStreamAdvancement();
  }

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

bool CameraHandlerImpl::needToKillTheStream(const Context& settings) {
  std::shared_ptr<ColorProvider> camera;
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    camera = slot->colorCamera;
  }
  if (!camera) return false;
  return settings.at("color_camera").at("id").as<std::string>() != camera->id;
}

void CameraHandlerImpl::killStream() {
  unlockCamera();
  {
    std::unique_lock<std::mutex> guard(slot->mutex);
    if (slot->colorCamera) slot->colorCamera->enableDetachedStreamAdvancement();
    slot->running.store(false);
  }
  if (slot->readingThread.joinable()) slot->readingThread.join();
  applyLockState();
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
  namespace logging = boost::log::trivial;
  using camera_handler::sleepMilliseconds;
  rawLog("*CameraHandlerImpl* singleCameraThread was started.", logging::trace);
  std::shared_ptr<InstancesLogger::InstanceData> instance =
      makeInstanceData("CameraHandler::singleCameraThread");

  std::shared_ptr<ColorProvider> lastCamera;
  ColorProvider::CameraData current;
  std::string failure;
  try {
    while (slotData->running.load()) {
      std::shared_ptr<ColorProvider> camera;
      {
        auto sleeping = makeSleepingMarker(instance);
        {
          std::lock_guard<std::mutex> guard(slotData->mutex);
          camera = slotData->colorCamera;
        }
        if (!camera) {
          sleepMilliseconds(1000);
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
        const int32_t index = slotData->index.load();
        if (lockedQueue) {
          dumpCameraStatus(lockedQueue, camera, openFailure, index, !openFailure.empty());
        }
        if (camera->getStatus().first == CAMERA_OK) {
          camera->getPlaybackFPS();
          if (changed) {
            rawLog("*CameraHandlerImpl@'" + oldId + "'* changed to '" + camera->id + "'",
                   logging::debug);
          } else {
            rawLog("*CameraHandlerImpl@'" + camera->id + "' was reopened.", logging::trace);
          }
        } else {
          rawLog("*CameraHandlerImpl* (re)opening color camera failed " + camera->id + "@'" +
                     camera->stream + "'",
                 logging::trace);
          auto sleeping = makeSleepingMarker(instance);
          sleepMilliseconds(1000);
          continue;
        }
      }

      ColorProvider::CameraData previous;
      const bool locked = isLocked();
      camera->setPauseState(locked);
      if (locked) {
        current = ColorProvider::CameraData();
        auto sleeping = makeSleepingMarker(instance);
        sleepMilliseconds(250);
      } else {
        previous = std::move(current);
        current = camera->get();
      }

      const int32_t index = slotData->index.load();
      const bool hasFrame = current.image.frame.data != nullptr && current.image.frame.total() != 0;
      const bool hadFrame =
          previous.image.frame.data != nullptr && previous.image.frame.total() != 0;
      if (hasFrame) {
        if (lockedQueue) dumpCameraFrameUpdateEvent(lockedQueue, camera, benchmark, index, current);
      } else if (benchmark && !locked) {
        // The benchmark clip is over: the shell turns this into an orderly
        // shutdown.
        std::raise(SIGINT);
        break;
      } else if (hadFrame) {
        current = std::move(previous);
        if (lockedQueue) dumpCameraFrameUpdateEvent(lockedQueue, camera, benchmark, index, current);
      } else if (lockedQueue) {
        dumpCameraStatus(lockedQueue, camera, failure, index, !failure.empty());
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

  if (lastCamera) {
    try {
      if (std::shared_ptr<Queue> lockedQueue = queue.lock()) {
        dumpCameraDropEvent(lockedQueue, lastCamera, failure, !failure.empty(),
                            slotData->index.load());
      }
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
  slotData->ended.store(true);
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

  std::lock_guard<std::mutex> guard(linkageMutex);
  StaticGateMetaRegistry<CameraHandler>::get().callGate(&linkage, camera_handler::kFrameGate,
                                                        "output", std::move(task), lockedQueue);
}

void CameraHandlerImpl::dumpCameraStatus(std::shared_ptr<Queue>& lockedQueue,
                                         const std::shared_ptr<ColorProvider>& camera,
                                         const std::string& failure, int32_t index,
                                         bool isFailure) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::CAMERA_STATUS_UPDATE_EVENT;
  camera_handler::describeCamera(task, *camera, index);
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
