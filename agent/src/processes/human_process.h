// The record of one person for as long as the person is followed: the top
// of a tree of face records and body records (and through them emotion,
// attention, region, skeleton and action records), with the identity that
// the best face match gave.
//
// The human process handler makes one per person, appends the person's face
// and body records, keeps its sent events in the record, and holds the
// record's lock around every call (see process_base.h).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "processes/process_base.h"
#include "processes/tracked_processes.h"

namespace vud::data::events {
class BaseEvent;
}  // namespace vud::data::events

namespace vud::data::processes {

class FaceProcess;

// Type "track", class "human"; the object identifier starts as a new UUID.
class HumanProcess : public ProcessBase, public ProcessSourceBase, public ObjectBase {
 public:
  // The latest recognised action the handler reported.
  struct __HARData {
    std::string action;
    uint64_t time = 0;  // ms since the epoch
  };

  // `source` and `sourceName` are the stream's UUID and name.
  HumanProcess(const std::shared_ptr<unsigned int>& counter, unsigned long timestamp,
               std::string source, std::string sourceName);

  std::string typeProvider() const override;
  // With the empty value (no value at all): pulls the end time and frame
  // interval forward from the latest face and body records. With any other
  // value (an empty map too): takes the match result it carries, see
  // __updateMatching. The adapter is not read.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  // Refreshes the intervals, then the person is finalised when its latest
  // face and its latest body (where there are any) are. Returns whether the
  // person is still active: the handler drops a person and reports it lost
  // only on false. The frame data is not read.
  bool tryFinalize(const context::v2::Context& frame) override;
  // The person's document ("match_data" under "object" once a match came,
  // with "profileGroups"), then the documents of every face record, then
  // of every body record, in list order.
  context::v2::Context contextualize() override;

  // Takes the first candidate of ctx["object"]["match_result"]["candidates"]:
  // its "person_meta_data" with every "profile_groups" text s turned into
  // {"id": s}, plus the candidate's "distance", "fa_r", "fr_r" and "score".
  // No "match_result" or no candidate leaves the earlier match. Throws the
  // Context errors for a missing "object", a candidate without these
  // members or a group that is not a string; the earlier match then stays.
  void __updateMatching(const context::v2::Context& ctx);
  // The end time becomes the later of its own and that of the last body
  // record, then of the last face record; the frame interval widens to
  // their end frames.
  void __updateInternalIntervals();

  // Kept and released by the record, read and written by the handler only.
  std::shared_ptr<events::BaseEvent> identificationEvent;
  std::shared_ptr<events::BaseEvent> actionEvent;
  std::shared_ptr<events::BaseEvent> crossingEvent;
  std::shared_ptr<__HARData> lastAction;
  // The person's metadata as the best face match gave it; empty before.
  context::v2::Context matchData;
  // Oldest first; the handler appends.
  std::list<std::shared_ptr<FaceProcess>> faces;
  std::list<std::shared_ptr<BodyProcess>> bodies;
};

}  // namespace vud::data::processes
