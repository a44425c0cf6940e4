// Region sub-processes: the stay of a tracked thing in a region, and one
// completed crossing of a trigger region or line. Face, body, skeleton and
// object records make them from the presence records that the
// region-presence node appends to their object ("presence").
//
// Presence record (one item of an object's "presence" array):
//   "process_uuid"   string: the sub-record's UUID and key
//   "begin", "end"   unsigned 64-bit ms
//   "frame_interval" [first, last] unsigned 64-bit frame indexes
//   "finalised"      bool: the stay or crossing is complete
//   "direction"      string, crossings only ("in" / "out")
//   "object"         {"id": region id, "name": region name,
//                     "polygon": std::vector<cv::Point_<float>> leaf}
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "processes/process_base.h"

namespace vud::data::processes {

// The stay in one region, from entering to leaving. Type "action", class
// "roi"; document "action" "roi_presence" and "object"/"name".
class PresenceProcess : public ProcessBase, public ChildProcessBase, public ObjectBase {
 public:
  // Takes the owner's counter (an owner that is gone gives none, so the
  // record is not valid) and makes it the parent; begin and end at `begin`.
  PresenceProcess(std::weak_ptr<ProcessBase> owner, const std::string& uuid,
                  std::vector<cv::Point_<float>> polygon, unsigned long begin);

  std::string typeProvider() const override;
  // `frame` is one presence record of this stay.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  std::string action = "roi_presence";
  std::string name;
  std::vector<cv::Point_<float>> polygon;
  // The region events raised for this stay; written only by the process
  // handlers.
  bool inReported = false;
  bool outReported = false;
};

// One completed crossing of a trigger region or line, in a direction. Type
// "action", class "trigger"; document "action" "trigger_crossing",
// "direction" and "object"/"name".
class __TriggerCrossingProcess : public ProcessBase, public ChildProcessBase, public ObjectBase {
 public:
  // As PresenceProcess.
  __TriggerCrossingProcess(std::weak_ptr<ProcessBase> owner, const std::string& uuid,
                           std::vector<cv::Point_<float>> polygon, unsigned long begin);

  std::string typeProvider() const override;
  // `frame` is the (final) presence record of the crossing; always ends it.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  std::string direction;
  std::string action = "trigger_crossing";
  std::string name;
  std::vector<cv::Point_<float>> polygon;
  // The crossing event was raised; written only by the process handlers.
  bool reported = false;
};

// The region sub-records of a record, by the UUID of their presence records;
// documented after the record in UUID order.
class SubprocessPresenceBase {
 public:
  // Applies the presence records `records` (an array) in order: a record
  // without "direction" opens or updates the stay of its UUID; a record
  // with "direction" opens and completes a crossing once it is "finalised"
  // (an open crossing makes nothing). `owner` is the record itself; the
  // time stamp and box are not used. Throws the Context errors of a
  // malformed record; the records before it stay applied.
  void processPresences(std::weak_ptr<ProcessBase> owner, const context::v2::Context& records,
                        const context::v2::Context& frame, unsigned long timestamp,
                        const cv::Rect_<int>& box);

  // Ends every stay and crossing with `frame`.
  void finalizePresences(const context::v2::Context& frame);
  // Moves the documents of the stays, then of the crossings, to `out`.
  void appendPresenceDocuments(context::v2::Context& out);

  std::map<std::string, std::shared_ptr<PresenceProcess>> presences;
  std::map<std::string, std::shared_ptr<__TriggerCrossingProcess>> crossings;
};

}  // namespace vud::data::processes
