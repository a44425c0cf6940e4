/*
 * Counts an inbox's dropped camera frames per stream and turns each counted drop into an event on
 * the queue and, when one is due, a log line. The per-stream state is touched only under the
 * mutex; the results are copied to locals, so logging and publishing run without it and a slow
 * receiver does not hold up other counting threads. The observer set by countFrameDrops shares
 * ownership of the tally and so keeps it alive.
 */
#include "queue/frame_drop_tally.h"

#include "queue/queue_module_task_manager.h"

#include <chrono>
#include <exception>
#include <utility>

FrameDropTally::FrameDropTally(std::string node, std::weak_ptr<Queue> queue, Log log)
    : node(std::move(node)), queue(std::move(queue)), log(std::move(log)) {}

void FrameDropTally::dropped(const std::string& key, const Queue::Task& task) {
  const vud::data::context::v2::Context* stream = task.findMember("stream_uuid");
  if (stream == nullptr || !stream->is<std::string>() || task.findMember("image") == nullptr) {
    return;
  }
  const std::string& uuid = stream->get<std::string>();
  std::uint64_t total = 0;
  std::uint64_t fresh = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Stream& entry = streams[uuid];
    total = ++entry.dropped;
    // The pacing state belongs to the stream's own entry, so one camera's reports do not delay
    // another's. A result of 0 means no log line this time; the event below still goes out with
    // the running total.
    fresh = entry.report.due(total, std::chrono::steady_clock::now(),
                             QueueModuleTaskManager::kDropReportPeriod);
  }
  if (fresh > 0 && log) {
    log(std::to_string(fresh) + (fresh == 1 ? " frame" : " frames") + " of camera '" + uuid +
            "' dropped on '" + key +
            "': the node does not keep up with the camera and works on its newest frames (" +
            std::to_string(total) + " in all)",
        boost::log::trivial::warning);
  }
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  Queue::Task report;
  report.type = QueueBaseTypes::SystemTypes::FRAMES_DROPPED_EVENT;
  report["stream_uuid"] = uuid;
  report["node"] = node;
  report["frames_dropped"] = total;
  // On the camera's reading thread: a failing receiver must not end it.
  try {
    locked->addTask(std::move(report), Queue::SYNCHRONOUS);
  } catch (const std::exception& e) {
    if (log) log(std::string("the drop count was not published: ") + e.what(),
                 boost::log::trivial::error);
  }
}

std::uint64_t FrameDropTally::droppedFrames(const std::string& stream) const {
  std::lock_guard<std::mutex> lock(mutex);
  // A lookup with find adds no entry, so asking about an unknown stream leaves the map as it is.
  const auto found = streams.find(stream);
  return found == streams.end() ? 0 : found->second.dropped;
}

void countFrameDrops(QueueModuleTaskManager& inbox, std::string node, std::weak_ptr<Queue> queue,
                     FrameDropTally::Log log) {
  auto tally = std::make_shared<FrameDropTally>(std::move(node), std::move(queue), std::move(log));
  inbox.setDropObserver([tally](const std::string& key, const Queue::Task& task) {
    tally->dropped(key, task);
  });
}
