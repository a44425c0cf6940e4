#include "preview/preview_handler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "Camera/camera_provider.h"
#include "instances_logger.h"
#include "logger.h"
#include "queue/internal_task_package_handler.h"
#include "queue/queue_base_types.h"
#include "vud/data/context_path.h"
#include "vud/utils/timestamp.h"

namespace preview_handler {

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;

const char* const kFrameGate = "camera_frame_update_event";
// Debian's copy, used when the working directory has none.
const char* const kSystemFont = "/usr/share/fonts/truetype/freefont/FreeMono.ttf";
// A drawing function that keeps failing is reported at most this often.
constexpr std::chrono::seconds kFailureReportInterval(60);

vud::data::ContextPath settingsPath() {
  using vud::data::ContextPath;
  return ContextPath() / ContextPath::StringEntry("static_configuration") /
         ContextPath::StringEntry("preview");
}

std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace preview_handler

namespace logging = boost::log::trivial;
using preview_handler::Context;

// --- Front -------------------------------------------------------------------------

PreviewHandler::PreviewHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                               std::shared_ptr<ConfigurationPath>& paths,
                               std::shared_ptr<PreviewData> preview)
    : HandWrittenHandlerFront(
          queue, "PreviewHandler", "PreviewHandler", logger,
          std::make_shared<PreviewHandlerImpl>(queue, logger, paths, std::move(preview))) {
  loopOptions.afterTask = [done = impl->doneCounter](std::shared_ptr<Queue>&, const Queue::Task&) {
    ++*done;
  };
}

// --- Stream state ------------------------------------------------------------------

PreviewHandlerImpl::SingleStreamData::SingleStreamData(std::string uuid, PreviewFont font)
    : uuid(std::move(uuid)), font(std::move(font)) {}

void PreviewHandlerImpl::SingleStreamData::addFrame(std::shared_ptr<FrameData> frame) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::uint64_t timestamp = frame->timestamp;
  drawings[timestamp].frame = std::move(frame);
  newFrame = true;
}

void PreviewHandlerImpl::SingleStreamData::addDrawingFunction(std::uint64_t timestamp,
                                                              const std::string& proxyId,
                                                              PreviewDrawingFunction function) {
  std::lock_guard<std::mutex> lock(mutex);
  drawings[timestamp].functions[proxyId] = std::move(function);
}

void PreviewHandlerImpl::SingleStreamData::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop.store(true);
  }
  wake.notify_all();
}

std::size_t PreviewHandlerImpl::SingleStreamData::storedEntries() const {
  std::lock_guard<std::mutex> lock(mutex);
  return drawings.size();
}

void PreviewHandlerImpl::SingleStreamData::sleepFor(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_for(lock, period, [this] { return stop.load(); });
}

bool PreviewHandlerImpl::SingleStreamData::takeEntryToDraw(int delayMs, DrawingData& chosen) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!newFrame || drawings.empty()) return false;
  const std::uint64_t newest = drawings.rbegin()->first;
  const auto delay = static_cast<std::uint64_t>(std::max(delayMs, 0));
  if (newest < delay) {
    newFrame = false;
    return false;
  }
  auto entry = drawings.lower_bound(newest - delay);
  while (entry != drawings.end() && !entry->second.frame) ++entry;
  if (entry == drawings.end()) {
    newFrame = false;
    return false;
  }
  saveMostRecentDrawingFunction(entry);
  chosen = entry->second;
  drawings.erase(drawings.begin(), std::next(entry));
  newFrame = false;
  return true;
}

void PreviewHandlerImpl::SingleStreamData::saveMostRecentDrawingFunction(
    Drawings::iterator chosen) {
  std::unordered_map<std::string, DrawingFunctionData> collected;
  // From the chosen entry itself: its own functions are the newest, and a
  // later frame must not fall back on older ones.
  auto entry = chosen;
  while (true) {
    for (const auto& [proxyId, function] : entry->second.functions) {
      if (collected.count(proxyId) != 0) continue;
      DrawingFunctionData& stored = mostRecent[proxyId];
      if (stored.timestamp == kNoTimestamp || stored.timestamp < entry->first) {
        collected[proxyId] = DrawingFunctionData{entry->first, function};
      }
    }
    if (entry == drawings.begin()) break;
    --entry;
  }
  for (auto& [proxyId, data] : collected) mostRecent[proxyId] = std::move(data);
}

void PreviewHandlerImpl::SingleStreamData::completeFunctions(DrawingData& chosen,
                                                             int timeoutMs) const {
  const std::uint64_t frameTime = chosen.frame->timestamp;
  const auto timeout = static_cast<std::uint64_t>(std::max(timeoutMs, 0));
  for (const auto& [proxyId, data] : mostRecent) {
    if (data.timestamp == kNoTimestamp || data.timestamp > frameTime) continue;
    if (frameTime - data.timestamp >= timeout || !data.function) continue;
    chosen.functions.emplace(proxyId, data.function);
  }
}

// --- Implementation ----------------------------------------------------------------

PreviewHandlerImpl::PreviewHandlerImpl(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                                       std::shared_ptr<ConfigurationPath> configurationPath,
                                       std::shared_ptr<PreviewData> preview)
    : HandWrittenHandlerCore("PreviewHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::PREVIEW_ENABLE_EVENT,
                              QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK,
                              QueueBaseTypes::SystemTypes::PREVIEW_DRAW_CROP,
                              QueueBaseTypes::SystemTypes::CAMERA_DROP_EVENT},
                             std::move(logger), std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(preview_handler::settingsPath())),
      fontFiles{"FreeMono.ttf", preview_handler::kSystemFont},
      preview(preview ? std::move(preview) : std::make_shared<PreviewData>()) {
  namespace types = QueueBaseTypes::SystemTypes;
  linkage.addInternallyLinkedInputFunctor(
      preview_handler::kFrameGate,
      [this](Queue::Task& task, std::shared_ptr<Queue>& q) { onCameraFrameUpdateEvent(task, q); },
      QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME);
  taskHandlers[types::PREVIEW_DRAW_TASK] = [this](std::shared_ptr<Queue>& q, Queue::Task& t) {
    onTrackingEvent(q, t);
  };
  taskHandlers[types::CAMERA_DROP_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& t) {
    onCameraDropEvent(q, t);
  };
  taskHandlers[types::PREVIEW_DRAW_CROP] = [this](std::shared_ptr<Queue>& q, Queue::Task& t) {
    onPreviewDrawCrop(q, t);
  };
  taskHandlers[types::SETTINGS_FETCH_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& t) {
    onSettingsFetchEvent(q, t);
  };
  taskHandlers[types::PREVIEW_ENABLE_EVENT] = [this](std::shared_ptr<Queue>& q, Queue::Task& t) {
    onPreviewEnableEvent(q, t);
  };
  inbox.addTaskPackageHandler(preview_handler::kFrameGate,
                              TaskUpdater_ITPH::makeDistinctStreamUpdater());
  // Drawings and outlines hold no frame; the bound only keeps a starved
  // machine's backlog in check.
  inbox.setWaitingBound(types::PREVIEW_DRAW_TASK, kWaitingDrawings);
  inbox.setWaitingBound(types::PREVIEW_DRAW_CROP, kWaitingDrawings);
}

PreviewHandlerImpl::~PreviewHandlerImpl() {
  clearAllPreviewImages();
  stopAllStreams();
}

PreviewHandlerImpl::DrawingSettings PreviewHandlerImpl::drawingSettings() const {
  std::shared_lock<std::shared_mutex> lock(settingsMutex);
  return settings;
}

void PreviewHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  dropRequested.store(result.missing);
  if (result.missing || result.skip) return;
  currentSettings = task.at("settings").as<Queue::SettingsData>();

  const Context& slice = result.slicedSettings;
  DrawingSettings next = settings;
  const Context* drawFlagValue = slice.findMember("draw_flag");
  if (drawFlagValue == nullptr) {
    throw std::runtime_error("the preview settings lack \"draw_flag\"; drawing stays as it was");
  }
  const std::string drawFlag = drawFlagValue->get_as<std::string>();
  next.drawing = drawFlag != "no";
  const float fps = slice.get_as<float>("draw_fps", next.fps);
  if (std::isfinite(fps) && fps > 0.0f) {
    next.fps = fps;
  } else {
    log("draw_fps " + std::to_string(fps) + " is not a positive number; drawing stays at " +
            std::to_string(next.fps) + " per second",
        logging::warning);
  }
  next.delayMs = std::max(slice.get_as<int>("draw_delay", next.delayMs), 0);
  next.tracksTimeoutMs = std::max(slice.get_as<int>("tracks_draw_timeout", next.tracksTimeoutMs), 0);
  next.width = slice.get_as<int>("width", next.width);
  next.height = slice.get_as<int>("height", next.height);
  next.drawStats = slice.get_as<bool>("draw_stats", next.drawStats);
  const bool wasDrawing = settings.drawing;
  {
    std::unique_lock<std::shared_mutex> lock(settingsMutex);
    settings = next;
  }

  if (wasDrawing && !next.drawing) {
    clearAllPreviewImages();
    stopAllStreams();
    return;
  }
  bool windowWasOn = false;
  bool windowIsOn = false;
  {
    std::lock_guard<std::mutex> lock(preview->mutex);
    windowWasOn = preview->localWindow;
    preview->localWindow = drawFlag == "opencv";
    windowIsOn = preview->localWindow;
    if (const Context* fullscreen = slice.findMember("fullscreen")) {
      preview->fullscreen = fullscreen->get_as<std::string>() == "yes";
    }
  }
  if (windowWasOn && !windowIsOn) clearAllPreviewImages();
}

PreviewFont PreviewHandlerImpl::loadFont() {
  for (const std::string& file : fontFiles) {
    try {
      cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
      font->loadFontData(file, 0);
      return font;
    } catch (const std::exception&) {
      // The next place, or Hershey text.
    }
  }
  if (!fontWarningGiven) {
    fontWarningGiven = true;
    std::string tried;
    for (const std::string& file : fontFiles) tried += (tried.empty() ? "'" : ", '") + file + "'";
    log("no preview font could be loaded (tried " + tried +
            "); texts are drawn in OpenCV's Hershey font",
        logging::warning);
  }
  return PreviewFont();
}

void PreviewHandlerImpl::onCameraFrameUpdateEvent(Queue::Task& task, std::shared_ptr<Queue>&) {
  if (!settings.drawing) return;
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  const Context& frameData = task.at("camera_frame_data");
  const auto timestamp = frameData.at("timestamp_millisec").get<std::uint64_t>();
  const auto frameIndex = frameData.at("frame_index").get<std::uint64_t>();
  if (timestamp == kNoTimestamp) return;

  auto found = streams.find(uuid);
  if (found == streams.end()) {
    auto stream = std::make_shared<SingleStreamData>(uuid, loadFont());
    bool enabled = enabledStreams.count(uuid) != 0;
    bool window = false;
    {
      std::lock_guard<std::mutex> lock(preview->mutex);
      window = preview->localWindow;
    }
    std::lock_guard<std::mutex> lock(streamsMutex);
    if (!enabled && window) {
      enabled = true;
      enabledStreams.insert(uuid);
    }
    stream->enabled.store(enabled);
    log("create preview @" + uuid + ", enabled: " + preview_handler::flag(enabled),
        logging::trace);
    std::thread thread([this, stream] { singleStreamThreadFunc(stream); });
    found = streams.emplace(uuid, StreamEntry(std::move(thread), std::move(stream))).first;
  }
  SingleStreamData& stream = *found->second.second;
  if (!stream.enabled.load()) return;
  auto frame = std::make_shared<FrameData>();
  frame->frame = frameData.at("camera_data").as<ColorProvider::CameraData>().image.frame;
  frame->timestamp = timestamp;
  frame->frameIndex = frameIndex;
  stream.addFrame(std::move(frame));
}

void PreviewHandlerImpl::onTrackingEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  if (!settings.drawing) return;
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  auto found = streams.find(uuid);
  if (found == streams.end() || !found->second.second->enabled.load()) return;
  const auto timestamp = task.at("timestamp_millisec").get<std::uint64_t>();
  if (timestamp == kNoTimestamp) return;
  const Context* function = task.findMember("drawing_function");
  if (function == nullptr) return;
  found->second.second->addDrawingFunction(timestamp, task.get_as("proxy_id", ""),
                                           function->as<PreviewDrawingFunction>());
}

void PreviewHandlerImpl::onPreviewDrawCrop(std::shared_ptr<Queue>&, Queue::Task& task) {
  const Context& frameData = task.at("camera_frame_data");
  const cv::Rect rect = task.at("module_cropped_rect").as<cv::Rect>();
  const auto timestamp = frameData.at("timestamp_millisec").get<std::uint64_t>();
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  const std::string id = task.at("id").as<std::string>();
  PreviewDrawingFunction outline = preview_drawing::makeCropOutline(rect, id);
  auto found = streams.find(uuid);
  // A disabled stream's entries are never drawn, so never erased either.
  if (found == streams.end() || !found->second.second->enabled.load()) return;
  found->second.second->addDrawingFunction(timestamp, id, std::move(outline));
}

void PreviewHandlerImpl::onPreviewEnableEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  if (!settings.drawing) return;
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  const bool enabled = task.at("enabled").get_as<bool>();
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    if (enabled) {
      enabledStreams.insert(uuid);
    } else {
      bool window = false;
      {
        std::lock_guard<std::mutex> previewLock(preview->mutex);
        window = preview->localWindow;
      }
      if (window) return;
      enabledStreams.erase(uuid);
    }
  }
  auto found = streams.find(uuid);
  if (found == streams.end()) return;
  log("onPreviewEnableEvent " + uuid + ": " + preview_handler::flag(enabled), logging::trace);
  found->second.second->enabled.store(enabled);
}

void PreviewHandlerImpl::onCameraDropEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  if (!settings.drawing) return;
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  auto found = streams.find(uuid);
  if (found != streams.end()) {
    StreamEntry entry;
    {
      std::lock_guard<std::mutex> lock(streamsMutex);
      entry = std::move(found->second);
      streams.erase(found);
    }
    stopStream(entry);
  }
  removePreviewImage(uuid);
}

void PreviewHandlerImpl::stopStream(StreamEntry& entry) {
  if (entry.second) entry.second->requestStop();
  if (entry.first.joinable()) entry.first.join();
}

void PreviewHandlerImpl::stopAllStreams() {
  std::map<std::string, StreamEntry> stopping;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    stopping.swap(streams);
  }
  for (auto& [uuid, entry] : stopping) stopStream(entry);
}

void PreviewHandlerImpl::removePreviewImage(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(preview->mutex);
  preview->images.erase(uuid);
}

void PreviewHandlerImpl::clearAllPreviewImages() {
  std::vector<std::string> known;
  {
    std::lock_guard<std::mutex> lock(streamsMutex);
    for (const auto& [uuid, entry] : streams) known.push_back(uuid);
  }
  for (const std::string& uuid : known) removePreviewImage(uuid);
}

// --- Drawing thread ----------------------------------------------------------------

cv::Size PreviewHandlerImpl::previewSize(int rows, int cols, int width, int height) {
  if (rows <= 0 || cols <= 0 || (width <= 0 && height <= 0)) return cv::Size(cols, rows);
  const long long targetRows = height > 0 ? height : static_cast<long long>(width) * rows / cols;
  const long long targetCols = width > 0 ? width : static_cast<long long>(height) * cols / rows;
  if (targetRows <= 0 || targetCols <= 0) return cv::Size(cols, rows);
  return cv::Size(static_cast<int>(targetCols), static_cast<int>(targetRows));
}

void PreviewHandlerImpl::sendPreviewUpdateEvent(const std::string& streamUuid,
                                                const cv::Mat& image, std::uint64_t timestamp,
                                                std::uint64_t frameIndex) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::PREVIEW_UPDATE_EVENT;
  task["stream_uuid"] = streamUuid;
  task["preview"] = image;
  task["timestamp"] = vud::utils::timestamp::timestamp_to_iso_8601(timestamp, true);
  task["frame_index"] = frameIndex;
  locked->addTask(std::move(task), Queue::SYNCHRONOUS);
}

void PreviewHandlerImpl::singleStreamThreadFunc(std::shared_ptr<SingleStreamData> stream) {
  const std::shared_ptr<InstancesLogger::InstanceData> instance =
      makeInstanceData("PreviewHandler::singleStreamThreadFunc@'" + stream->uuid + "'");
  int averageMs = 0;
  // Proxy id (or "scaling", "publishing") to its last failure report.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> reported;
  auto failed = [&](const std::string& what, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    auto last = reported.find(what);
    if (last != reported.end() && now - last->second < preview_handler::kFailureReportInterval) {
      return;
    }
    reported[what] = now;
    log("stream '" + stream->uuid + "': " + what + " failed: " + text +
            " (reported at most once a minute)",
        logging::error);
  };

  while (true) {
    const DrawingSettings current = drawingSettings();
    const auto sleepMs = static_cast<long long>(1000.0f / current.fps - static_cast<float>(averageMs));
    const bool stopped = stream->stop.load();
    const bool enabled = stream->enabled.load();
    if (sleepMs > 0) {
      auto sleeping = makeSleepingMarker(instance);
      stream->sleepFor(std::chrono::milliseconds(sleepMs));
    }
    if (stopped || stream->stop.load()) break;
    if (!current.drawing || !enabled) continue;

    const auto start = std::chrono::steady_clock::now();
    DrawingData chosen;
    if (!stream->takeEntryToDraw(current.delayMs, chosen)) continue;
    try {
      stream->completeFunctions(chosen, current.tracksTimeoutMs);
      cv::Mat image;
      chosen.frame->frame.copyTo(image);
      if (current.drawStats) {
        InstancesLogger::getInstance()->drawPreview(image);
      } else {
        for (const auto& [proxyId, function] : chosen.functions) {
          try {
            if (function) function(image, stream->font);
          } catch (...) {
            failed("drawing function of '" + proxyId + "'", Queue::describeCurrentException());
          }
        }
      }
      try {
        const cv::Size size =
            previewSize(image.rows, image.cols, current.width, current.height);
        if (size != image.size()) {
          cv::Mat scaled;
          cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
          image = scaled;
        }
      } catch (...) {
        failed("scaling", Queue::describeCurrentException());
      }
      {
        std::lock_guard<std::mutex> lock(preview->mutex);
        if (preview->localWindow) preview->images[stream->uuid] = image;
      }
      sendPreviewUpdateEvent(stream->uuid, image, chosen.frame->timestamp,
                             chosen.frame->frameIndex);
    } catch (...) {
      failed("publishing", Queue::describeCurrentException());
    }
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    averageMs = static_cast<int>((tookMs + 4LL * averageMs) / 5);
  }
}

// --- Test reports ------------------------------------------------------------------

PreviewHandlerImpl::StreamReport PreviewHandlerImpl::streamReport(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(streamsMutex);
  StreamReport report;
  report.inEnabledSet = enabledStreams.count(uuid) != 0;
  auto found = streams.find(uuid);
  if (found == streams.end()) return report;
  report.present = found->second.first.joinable();
  report.enabled = found->second.second->enabled.load();
  report.entries = found->second.second->storedEntries();
  return report;
}

std::size_t PreviewHandlerImpl::streamCount() const {
  std::lock_guard<std::mutex> lock(streamsMutex);
  return streams.size();
}
