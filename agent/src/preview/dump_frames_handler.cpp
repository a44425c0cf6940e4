/*
 * Camera frames and requests for them arrive as queue tasks, and both are served from one
 * FrameStore. A frame passes the inbox filter, which reads the atomic capacity, and the worker
 * thread then adds it to the store. A request carries a promise, which the worker fulfils with the
 * frames of the asked span. A settings task changes the capacity or sets dropRequested; it does
 * not touch the stored frames.
 */
#include "preview/dump_frames_handler.h"

#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Camera/camera_provider.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/internal_task_package_handler.h"

namespace dump_frames_handler {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "DumpFramesHandler";
const char* const kFrameGate = "frame_update";
const char* const kRequestGate = "frame_request";

// Initialising this reference is what registers the two gates. DumpFramesHandlerImpl binds its
// handlers under the same two names.
const StaticGateMetaRegistry<DumpFramesHandler>& kDeclaredGates =
    StaticGateMetaRegistry<DumpFramesHandler>::get()
        .registerGate(kFrameGate, "input", content::FRAME)
        .registerGate(kRequestGate, "input", QueueBaseTypes::ContentType());

}  // namespace dump_frames_handler

// --- Store ------------------------------------------------------------------------------

void FrameStore::add(uint64_t timestamp, const std::string& stream, const cv::Mat& frame,
                     uint64_t capacity) {
  // The oldest by arrival, not by time stamp: after a clock step the newest
  // frames can carry the smaller stamps.
  while (!frames.empty() && frames.size() >= capacity) {
    // The key is read from the oldest arrival entry, so the frame must go before that entry does.
    // Both containers hold one entry for each stored frame. With 5 frames stored and a capacity of
    // 2, the loop removes 4, and the new frame makes 2.
    frames.erase(arrivals.begin()->second);
    arrivals.erase(arrivals.begin());
  }
  Key key(timestamp, stream);
  const auto twin = frames.find(key);
  // A replaced frame gets a new arrival number, so its old entry must go; left behind, it would
  // make a later trim erase the replacement too early.
  if (twin != frames.end()) arrivals.erase(twin->second.arrival);
  arrivals.emplace(next_arrival, key);
  frames.insert_or_assign(std::move(key), Stored{frame, next_arrival});
  ++next_arrival;
}

FrameStore::Context FrameStore::span(uint64_t begin, uint64_t end,
                                     const std::string* stream) const {
  Context answer;
  if (begin > end) return answer;
  // The smallest key of `begin` and the first key past `end`: the empty
  // stream name sorts first.
  auto first = frames.lower_bound(Key(begin, std::string()));
  // `end` is included, so 20 to 30 stops at the first key of stamp 31. At the largest value `end +
  // 1` would wrap to 0, hence the separate case.
  auto last = end == std::numeric_limits<uint64_t>::max()
                  ? frames.end()
                  : frames.lower_bound(Key(end + 1, std::string()));
  for (auto it = first; it != last; ++it) {
    // A null pointer takes every stream; a pointer to an empty name takes only the frames that
    // came without "stream_uuid".
    if (stream != nullptr && it->first.second != *stream) continue;
    Context element;
    element["timestamp"] = it->first.first;
    element["image"] = it->second.frame;
    element["stream_uuid"] = it->first.second;
    answer.push_back(std::move(element));
  }
  return answer;
}

// --- Front ----------------------------------------------------------------------------

DumpFramesHandler::DumpFramesHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                                     std::shared_ptr<ConfigurationPath>& paths,
                                     const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(dump_frames_handler::kKindName) + "@" + name,
          dump_frames_handler::kKindName, logger,
          std::make_shared<DumpFramesHandlerImpl>(
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(dump_frames_handler::kKindName))) {}

// --- Implementation ---------------------------------------------------------------------

DumpFramesHandlerImpl::DumpFramesHandlerImpl(std::shared_ptr<Logger> logger,
                                             std::shared_ptr<ConfigurationPath> configurationPath,
                                             std::weak_ptr<Queue> queue,
                                             const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("DumpFramesHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)) {
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &DumpFramesHandlerImpl::handleSettingsFetchEvent}});
  bindInputGates<DumpFramesHandler>(
      this, {{dump_frames_handler::kFrameGate, &DumpFramesHandlerImpl::handleFrameUpdate},
             {dump_frames_handler::kRequestGate, &DumpFramesHandlerImpl::handleFrameRequest}});
  inbox.addTaskFilter(dump_frames_handler::kFrameGate,
                      [this](const Queue::Task&) { return capacity.load() != 0; });
  inbox.addTaskPackageHandler(dump_frames_handler::kFrameGate,
                              TaskUpdater_ITPH::makeDistinctStreamUpdater());
}

void DumpFramesHandlerImpl::handleSettingsFetchEvent(std::shared_ptr<Queue>&, Queue::Task& task) {
  // A skipped slice leaves the capacity as it was, and so does a missing one. Until a slice is
  // applied, kInitialCapacity holds.
  SettingsSliceResult result = sliceSettings(task);
  if (result.skip) return;
  if (result.missing) {
    dropRequested.store(true);
    return;
  }
  // Applied at the next frame: a lower capacity trims then.
  capacity.store(result.slicedSettings.get_as<uint64_t>("max_frame_dump_capacity", uint64_t{0}));
}

void DumpFramesHandlerImpl::handleFrameUpdate(Queue::Task& task, std::shared_ptr<Queue>&) {
  // The filter has tested the capacity already, but a frame accepted earlier can be handled after
  // a settings task has set it to 0, and FrameStore::add needs more than 0.
  const uint64_t limit = capacity.load();
  if (limit == 0) return;
  const Context& frameData = task.at("camera_frame_data");
  const auto& camera = frameData.at("camera_data").as<ColorProvider::CameraData>();
  const uint64_t timestamp = frameData.at("timestamp_millisec").as<uint64_t>();
  // A frame without pixels answers nothing; it must not push a real one out.
  if (camera.full_frame.empty()) return;
  const std::string stream = task.get_as<std::string>("stream_uuid", std::string());
  store.add(timestamp, stream, camera.full_frame, limit);
}

void DumpFramesHandlerImpl::handleFrameRequest(Queue::Task& task, std::shared_ptr<Queue>&) {
  const Context* member = task.findMember("frames_promise");
  // A request without the member is dropped quietly; a member holding a null pointer is an error
  // instead.
  if (member == nullptr) return;
  const auto& promise = member->as<std::shared_ptr<std::promise<Context>>>();
  if (!promise) throw std::runtime_error("frames_promise holds no promise");
  const uint64_t begin = task.get_as<uint64_t>("begin_timestamp", uint64_t{0});
  const uint64_t end =
      task.get_as<uint64_t>("end_timestamp", std::numeric_limits<uint64_t>::max());
  std::string stream;
  const Context* streamMember = task.findMember("stream_uuid");
  if (streamMember != nullptr) stream = streamMember->get<std::string>();
  // span does not change the store. set_value throws std::future_error when the promise already
  // has a value, and that exception leaves this handler.
  promise->set_value(store.span(begin, end, streamMember != nullptr ? &stream : nullptr));
}
