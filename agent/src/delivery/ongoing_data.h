// The ongoing processes that the projections (platform, webhooks, MQTT)
// list in their snapshots, and the timing and assembly of the JSON
// projections' snapshots: at most one per interval, at once when a new
// process has appeared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processes/process_base.h"
#include "vud/data/context.h"

class Queue;

namespace vud::data::projections {

// A projection's inbox keeps at most this many tasks waiting on each of its
// input links, each link its own, so that a flood of process updates never
// pushes out an event (QueueModuleTaskManager::setWaitingBound).
inline constexpr std::uint64_t kWaitingPerLink = 1000;
inline const char* const kInputLinks[] = {"process_update", "process_lost", "event_post"};

// The processes a projection lists in its snapshots, as its producers'
// latest updates list them. A producer's "process_update" lists every
// process it keeps (its task type names the producer), so a process that
// an update no longer lists has left: without a loss report (an external
// activity that ended) it is listed once more, in the next snapshot, with
// its final state, then never again. A process that has ended while it is
// still listed waits for its loss report, which carries its final state:
// snapshots pass it over, so that the final state goes out once.
// The projection's worker thread alone uses it; the processes are read
// under their locks.
class OngoingProcesses {
 public:
  using ProcessPointer = std::shared_ptr<processes::ProcessBase>;

  // An update of `producer` listing `list` (an array of process leaves;
  // null for none). Processes whose creator let go of them (valid() false)
  // leave without a word. True when a process entered, which the caller
  // takes as a reason for a snapshot now. A bad element throws the
  // Context's type-mismatch error with the elements before it taken.
  bool update(const std::string& producer, const context::v2::Context* list);
  // The process was reported lost: it leaves, and its report carries its
  // final state. The caller holds the process's lock.
  void lost(const std::string& uuid);
  // Calls `add` under each process's lock, in ascending identifier order,
  // for every process that belongs in a snapshot now; those that left are
  // forgotten afterwards. False when there is no entry at all.
  bool snapshot(const std::function<void(const ProcessPointer&)>& add);
  void clear() { entries.clear(); }
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  // The identifiers held, in ascending order.
  std::vector<std::string> ids() const;

 private:
  struct Entry {
    ProcessPointer process;
    std::string producer;
    bool left = false;
  };
  std::map<std::string, Entry> entries;
};

// Appends the documents of `process` to the array `target` and completes the
// "object" of its body documents with the keys of each body's last sample it
// lacks (joints are not visited). The caller holds the process's lock.
void serialiseAndMoveToArray(const std::shared_ptr<processes::ProcessBase>& process,
                             context::v2::Context& target);

namespace detail {
struct OngoingTiming {
  std::chrono::steady_clock::time_point lastSnapshotTime =
      std::chrono::steady_clock::now() - std::chrono::seconds(120);
  uint64_t intervalMs = 5000;
  bool newProcessAdded = false;

  // Step shared by both flavours: whether a snapshot is due now; clears the
  // forcing flag when it was set.
  bool due(std::chrono::steady_clock::time_point now);
};
}  // namespace detail

namespace __WebhookProtoCheckers {
// Webhook flavour: joint documents of bodies are completed too, a missing
// joint "object" is created.
struct OngoingData : detail::OngoingTiming {
  // True when `output["processes"]` now holds a non-empty snapshot. Errors of
  // malformed documents leave as exceptions; the snapshot is then dropped.
  bool checkOn(context::v2::Context& output, OngoingProcesses& ongoing,
               std::shared_ptr<Queue>& queue);
};
}  // namespace __WebhookProtoCheckers

namespace __MqttProtoCheckers {
// MQTT flavour: each process through serialiseAndMoveToArray.
struct OngoingData : detail::OngoingTiming {
  bool checkOn(context::v2::Context& output, OngoingProcesses& ongoing,
               std::shared_ptr<Queue>& queue);
};
}  // namespace __MqttProtoCheckers

}  // namespace vud::data::projections
