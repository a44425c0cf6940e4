// DumpFramesHandler: the pipeline node kind "DumpFramesHandler", an
// in-memory store of the most recent camera frames that answers requests for
// the frames of a time span.
//
// Input gates: "frame_update" (FRAME), the camera's frame tasks
// ("stream_uuid", "camera_frame_data" with "timestamp_millisec" and
// "camera_data"); "frame_request" (no content type), requests carrying
// "frames_promise" (std::shared_ptr<std::promise<Context>>) and optionally
// "begin_timestamp", "end_timestamp" (milliseconds, both included) and
// "stream_uuid". The answer is an array, in ascending time-stamp order (then
// stream), of {"timestamp", "image" (the full frame, sharing its pixels),
// "stream_uuid"}, only of the named stream when the request names one; the
// empty Context when no frame falls into the span.
//
//   {"id": "frames", "internal_name": "DumpFramesHandler",
//    "max_frame_dump_capacity": 50,
//    "gates": [{"internal_link": "frame_update", "id": "frames.in", "kind": "in"},
//              {"internal_link": "frame_request", "id": "frames.request", "kind": "in"}]}
//
// Frames are kept per (stream, time stamp); the capacity counts the frames
// of all streams and is enforced when the next frame arrives, dropping the
// frames that arrived first. A capacity of 0 (also a slice without it)
// switches intake off; stored frames still answer. Nothing is written
// anywhere.
//
// Created by the node spawner through the module registry and owned by the
// queue. Everything but pushTask and getFilterResult runs on the worker
// thread.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class DumpFramesHandlerImpl;

class DumpFramesHandler : public HandWrittenHandlerFront<DumpFramesHandlerImpl> {
 public:
  DumpFramesHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                    std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

// The frames of the store in (time stamp, stream) order. Used by the worker
// thread alone.
class FrameStore {
 public:
  using Context = vud::data::context::v2::Context;
  using Key = std::pair<uint64_t, std::string>;
  struct Stored {
    cv::Mat frame;
    uint64_t arrival;  // the order of the calls to add
  };

  // Trims the frames that arrived first until one more fits `capacity`
  // (> 0), then stores `frame` under (timestamp, stream), replacing one
  // stored there.
  void add(uint64_t timestamp, const std::string& stream, const cv::Mat& frame,
           uint64_t capacity);
  // The frames with begin <= time stamp <= end, of `stream` alone when it is
  // given; the empty Context when there is none.
  Context span(uint64_t begin, uint64_t end, const std::string* stream) const;

  std::size_t size() const { return frames.size(); }
  const boost::container::flat_map<Key, Stored>& entries() const { return frames; }

 private:
  boost::container::flat_map<Key, Stored> frames;
  std::map<uint64_t, Key> arrivals;
  uint64_t next_arrival = 0;
};

class DumpFramesHandlerImpl : public HandWrittenHandlerCore {
 public:
  static constexpr uint64_t kInitialCapacity = 500;

  DumpFramesHandlerImpl(std::shared_ptr<Logger> logger,
                        std::shared_ptr<ConfigurationPath> configurationPath,
                        std::weak_ptr<Queue> queue, const std::string& nodeName,
                        const Context& defaults);

  void handleSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void handleFrameUpdate(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleFrameRequest(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // Read by the inbox filter on publishers' threads.
  std::atomic<uint64_t> capacity{kInitialCapacity};
  // The worker thread alone touches these.
  FrameStore store;
};
