// Timing and assembly of the snapshots of ongoing processes that the JSON
// projections (webhooks, MQTT) publish: at most one per interval, at once
// when a new process has appeared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "processes/process_base.h"
#include "vud/data/context.h"

class Queue;

namespace vud::data::projections {

using OngoingMap = std::map<std::string, std::shared_ptr<processes::ProcessBase>>;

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
  bool checkOn(context::v2::Context& output, OngoingMap& ongoing, std::shared_ptr<Queue>& queue);
};
}  // namespace __WebhookProtoCheckers

namespace __MqttProtoCheckers {
// MQTT flavour: each process through serialiseAndMoveToArray.
struct OngoingData : detail::OngoingTiming {
  bool checkOn(context::v2::Context& output, OngoingMap& ongoing, std::shared_ptr<Queue>& queue);
};
}  // namespace __MqttProtoCheckers

}  // namespace vud::data::projections
