// FrameDropTally: the camera frames that one node's inbox dropped, by
// camera.
//
// A node slower than its camera works on the newest frames; its inbox
// drops the others (a waiting bound, or the newest-per-stream updater). The
// tally, the inbox's drop observer, counts the dropped tasks that carry a
// camera's frame ("stream_uuid" and "image"), tells each camera's drops in
// a WARNING (at once, then at most once per QueueModuleTaskManager::
// kDropReportPeriod) and publishes the camera's total for the agent status
// as a FRAMES_DROPPED_EVENT task {"stream_uuid", "node", "frames_dropped"}.
//
// Threads: `dropped` from any pushing thread, outside the inbox's lock;
// it throws nothing from the publication.
#pragma once

#include "queue/queue.h"
#include "vud/utils/paced_report.h"

#include <boost/log/trivial.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QueueModuleTaskManager;

class FrameDropTally {
 public:
  using Log = std::function<void(const std::string&, boost::log::trivial::severity_level)>;

  FrameDropTally(std::string node, std::weak_ptr<Queue> queue, Log log);

  // The inbox's drop observer.
  void dropped(const std::string& key, const Queue::Task& task);
  // The frames of `stream` dropped so far.
  std::uint64_t droppedFrames(const std::string& stream) const;

 private:
  struct Stream {
    std::uint64_t dropped = 0;
    vud::utils::PacedReport report;
  };

  const std::string node;
  const std::weak_ptr<Queue> queue;
  const Log log;
  mutable std::mutex mutex;
  std::map<std::string, Stream> streams;
};

// Makes a tally of `node` the drop observer of `inbox`.
void countFrameDrops(QueueModuleTaskManager& inbox, std::string node, std::weak_ptr<Queue> queue,
                     FrameDropTally::Log log);
