// PreviewHandler: the standing worker that turns camera frames and the
// drawing functions of the preview proxy nodes into one annotated preview
// image per camera stream.
//
// Takes in frames through its gate "camera_frame_update_event" (bound from
// "gates" in its settings slice "static_configuration" / "preview" and the
// pipeline's "relations"), PREVIEW_DRAW_TASK from the proxies,
// PREVIEW_DRAW_CROP from the frame cropper, PREVIEW_ENABLE_EVENT from the
// local HTTP API, CAMERA_DROP_EVENT from the camera handler and its settings:
//
//   {"preview": {"draw_flag": "yes", "draw_fps": 5, "draw_delay": 500,
//                "tracks_draw_timeout": 1000, "width": 960, "height": -1,
//                "draw_stats": false, "fullscreen": "no",
//                "gates": [{"kind": "in", "id": "preview_frames",
//                           "internal_link": "camera_frame_update_event"}]}}
//
// "draw_flag" "no" switches drawing off, "opencv" also turns the main loop's
// local window on. Each stream that delivers frames while drawing is on gets
// a SingleStreamData and a drawing thread that, at "draw_fps", draws the
// stored functions onto a copy of the frame "draw_delay" ms behind the
// newest, scales it and publishes PREVIEW_UPDATE_EVENT {"stream_uuid",
// "preview" (cv::Mat), "timestamp" (ISO 8601, UTC), "frame_index"}; while
// the local window is on it also stores it in the shared PreviewData.
// Frames and drawings are stored only for enabled streams (switched on by
// PREVIEW_ENABLE_EVENT, or all of them while the local window is on).
// In the inbox only the newest frame of each stream waits, and at most
// kWaitingDrawings drawings and as many outlines (the oldest dropped and
// counted in a WARNING).
//
// Created once by the application shell and owned by the queue. Every task
// runs on the worker thread, the only one that touches the stream map's
// structure and the enabled set; the drawing threads read the drawing
// settings (shared lock), their own stream and the PreviewData.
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
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "pipeline/hand_written_handler_loop.h"
#include "preview/drawing_function.h"
#include "preview/preview_data.h"
#include "queue/queue.h"
#include "queue/settings_data.h"

class ConfigurationPath;
class Logger;

class PreviewHandlerImpl;

class PreviewHandler : public HandWrittenHandlerFront<PreviewHandlerImpl> {
 public:
  using PreviewData = ::PreviewData;

  PreviewHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                 std::shared_ptr<ConfigurationPath>& paths, std::shared_ptr<PreviewData> preview);
  // The destructor stops the worker; the implementation then stops every
  // drawing thread.

  // For tests: what the worker and the drawing threads work on. Hooks that
  // change it are set before the handler is added to the queue.
  PreviewHandlerImpl& implementation() { return *impl; }
};

class PreviewHandlerImpl : public HandWrittenHandlerCore {
 public:
  static constexpr std::uint64_t kNoTimestamp = ~std::uint64_t{0};
  // Drawings (and croppers' outlines) waiting in the inbox at most, each
  // kind; the oldest go first.
  static constexpr std::uint64_t kWaitingDrawings = 250;

  struct FrameData {
    cv::Mat frame;  // shares the camera's pixels; never drawn on
    std::uint64_t timestamp = 0;
    std::uint64_t frameIndex = 0;
  };

  struct DrawingData {
    std::shared_ptr<FrameData> frame;  // empty until its frame arrives
    std::unordered_map<std::string, PreviewDrawingFunction> functions;  // by proxy id
  };

  struct DrawingSettings {
    float fps = 5.0f;
    int delayMs = 500;
    int tracksTimeoutMs = 1000;
    int width = -1;
    int height = -1;
    bool drawing = false;
    bool drawStats = false;
  };

  // One stream's stored frames and drawings, shared by the worker and the
  // stream's drawing thread.
  class SingleStreamData {
   public:
    struct DrawingFunctionData {
      std::uint64_t timestamp = kNoTimestamp;
      PreviewDrawingFunction function;
    };

    SingleStreamData(std::string uuid, PreviewFont font);

    // Worker side; each takes the stream's mutex.
    void addFrame(std::shared_ptr<FrameData> frame);
    void addDrawingFunction(std::uint64_t timestamp, const std::string& proxyId,
                            PreviewDrawingFunction function);
    // Sets the stop flag and wakes the drawing thread.
    void requestStop();
    std::size_t storedEntries() const;

    // Drawing thread side. Picks the entry to draw for a drawing delay of
    // `delayMs`, saves the newest function of each proxy among the entries
    // it erases, and erases every entry up to the chosen one; false when
    // there is nothing to draw.
    bool takeEntryToDraw(int delayMs, DrawingData& chosen);
    // Adds the most recent function of each proxy that has none in `chosen`
    // and was made less than `timeoutMs` before its frame.
    void completeFunctions(DrawingData& chosen, int timeoutMs) const;
    // Waits up to `period`, less when a stop is requested.
    void sleepFor(std::chrono::milliseconds period);

    const std::string uuid;
    std::atomic<bool> enabled{false};
    std::atomic<bool> stop{false};
    // Empty when no font file could be loaded; used by the drawing thread
    // alone.
    const PreviewFont font;

   private:
    using Drawings = std::map<std::uint64_t, DrawingData>;
    void saveMostRecentDrawingFunction(Drawings::iterator chosen);

    mutable std::mutex mutex;
    std::condition_variable wake;
    Drawings drawings;
    bool newFrame = false;
    // The drawing thread alone touches it.
    std::unordered_map<std::string, DrawingFunctionData> mostRecent;
  };

  PreviewHandlerImpl(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                     std::shared_ptr<ConfigurationPath> configurationPath,
                     std::shared_ptr<PreviewData> preview);
  // Removes the images of its streams, stops and joins every drawing thread.
  ~PreviewHandlerImpl() override;
  PreviewHandlerImpl(const PreviewHandlerImpl&) = delete;
  PreviewHandlerImpl& operator=(const PreviewHandlerImpl&) = delete;

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onCameraFrameUpdateEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onTrackingEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPreviewDrawCrop(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPreviewEnableEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onCameraDropEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);

  // The drawing thread of one stream; returns once its stop flag is set.
  void singleStreamThreadFunc(std::shared_ptr<SingleStreamData> stream);
  void sendPreviewUpdateEvent(const std::string& streamUuid, const cv::Mat& image,
                              std::uint64_t timestamp, std::uint64_t frameIndex);

  // A copy taken under the shared lock; any thread.
  DrawingSettings drawingSettings() const;

  // The size a preview of `rows` x `cols` is published at for the width and
  // height settings; the image's own size when it has no pixels.
  static cv::Size previewSize(int rows, int cols, int width, int height);

  // --- For tests (any thread) -------------------------------------------------
  struct StreamReport {
    bool present = false;     // the stream has state and a drawing thread
    bool enabled = false;     // its enabled flag
    bool inEnabledSet = false;
    std::size_t entries = 0;  // entries of its drawings map
  };
  StreamReport streamReport(const std::string& uuid) const;
  std::size_t streamCount() const;
  // Tasks the worker dispatched without an exception.
  std::uint64_t tasksDone() const { return doneCounter->load(); }

  // Tried in order for every new stream's font; set before start.
  std::vector<std::string> fontFiles;

  // Read by the worker loop.
  std::shared_ptr<std::atomic<std::uint64_t>> doneCounter =
      std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  using StreamEntry = std::pair<std::thread, std::shared_ptr<SingleStreamData>>;

  PreviewFont loadFont();
  void clearAllPreviewImages();
  void removePreviewImage(const std::string& uuid);
  // Stops and joins one stream's thread; no lock is held meanwhile.
  static void stopStream(StreamEntry& entry);
  void stopAllStreams();

  // The worker thread alone touches these.
  Queue::SettingsData currentSettings;
  bool fontWarningGiven = false;

  mutable std::shared_mutex settingsMutex;
  DrawingSettings settings;

  // Changed by the worker alone, under the mutex, which test reports take.
  mutable std::mutex streamsMutex;
  std::map<std::string, StreamEntry> streams;
  std::unordered_set<std::string> enabledStreams;

  std::shared_ptr<PreviewData> preview;
};
