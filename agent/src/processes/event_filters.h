// Event filters: each judges one aspect of an event and answers pass or
// drop. The events filter node builds a chain of them from its settings and
// drops an event at the first filter that refuses it.
//
// Threads: one node thread makes, sets up and asks a chain; checkEvent runs
// under the event's lock, addHumanProcess under the handed process's lock.
// The same-person filter takes each remembered person's lock in turn.
#pragma once

#include <memory>

#include "processes/events.h"
#include "processes/human_process.h"
#include "vud/data/context.h"

class EventFilter {
 public:
  virtual ~EventFilter() = default;
  // True lets the event pass this filter. An empty pointer and every kind the
  // filter does not judge pass. Throws the Context errors for mistyped
  // members of the event.
  virtual bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) = 0;
  // Reads the filter's keys from the node's whole settings slice. Throws
  // std::out_of_range naming a missing required member and the
  // Context errors for mistyped values.
  virtual void setup(const vud::data::context::v2::Context& settings) = 0;
};

// Whether a kind of event is switched on; action events only for the
// actions switched on one by one. Requires "face_events" and "region_events".
class EnableFilter : public EventFilter {
 public:
  EnableFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  class Impl;
  std::shared_ptr<Impl> impl;
};

// A cooldown per action name. Requires "har_events".
class HARFilter : public EventFilter {
 public:
  HARFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  class Impl;
  std::shared_ptr<Impl> impl;
};

// Whether crossings "in" and "out" are wanted, per crossing kind.
class RoiDirectionFilter : public EventFilter {
 public:
  RoiDirectionFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  class Impl;
  std::shared_ptr<Impl> impl;
};

// Whether the crossing object's relative size lies in the configured range
// (limits inclusive), per crossing kind.
class RoiSizeFilter : public EventFilter {
 public:
  RoiSizeFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  class Impl;
  std::shared_ptr<Impl> impl;
};

// A cooldown per region name and crossing kind.
class RegionFilter : public EventFilter {
 public:
  RegionFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  class Impl;
  std::shared_ptr<Impl> impl;
};

// The same-person cooldown: an event about a person whose process ended less
// than a cooldown ago is a repeat. Requires "face_events"; a missing
// "identification" or "non_identification" counts as disabled.
class IdentificationFilter : public EventFilter {
 public:
  IdentificationFilter();
  bool checkEvent(std::shared_ptr<vud::data::events::BaseEvent>& event) override;
  void setup(const vud::data::context::v2::Context& settings) override;
  // A person whose process ended; kept only when finalised and the filter is
  // on. `human` is empty afterwards.
  void addHumanProcess(std::shared_ptr<vud::data::processes::HumanProcess>&& human);
  class Impl;
  std::shared_ptr<Impl> impl;
};
