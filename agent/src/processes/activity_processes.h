// Records driven by whole records instead of a tracked box: activities
// reported from outside the pipeline, and recognised actions of a person.
// Both take their UUID from the incoming record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "processes/process_base.h"

namespace vud::data::processes {

// An activity reported from outside. Type "external"; "object" holds the
// source, the reported class ("media" until the first report), the
// identifier and the name. Every report replaces the whole state, so a
// report may move the begin time or reopen a finalised activity.
class ExternalProcess : public ProcessBase, public ObjectSourceBase, public ObjectBase {
 public:
  // Both times 0 until the first report; `source` is the stream UUID.
  ExternalProcess(std::weak_ptr<unsigned int> counter, std::string uuid, std::string source);

  std::string typeProvider() const override;
  // Reads frame["external_process_data"]: "internal_begin", "internal_end",
  // "duration", "begin", "end" (unsigned 64-bit), "finalized", "repeats"
  // (bool), "process_class", "process_name" (string), all required, set in
  // that order.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  std::string name;
  uint64_t internalBegin = 0;
  uint64_t internalEnd = 0;
  uint64_t duration = 0;
  bool repeats = false;
};

// One recognised action of a person, under the person's body record. Type
// "action", class "body"; document "action" with the action's name. Once
// ended it stays ended.
class __ActionRecognitionProcess : public ProcessBase, public ChildProcessBase, public ObjectBase {
 public:
  // Takes the owner's counter and makes it the parent; begin and end at
  // `timestamp`.
  __ActionRecognitionProcess(std::weak_ptr<ProcessBase> owner, std::string uuid,
                             std::string action, unsigned long timestamp);

  std::string typeProvider() const override;
  // `frame` is one merged action record: "time_interval" (item 1, unsigned
  // 64-bit, is the end), optional "frame_time_interval" [first, last] and
  // "finalized" (bool).
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  std::string action;
};

}  // namespace vud::data::processes
