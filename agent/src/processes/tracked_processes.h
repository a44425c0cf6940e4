// Records that follow one tracked box frame by frame and keep its best
// picture: the body of a person (owning the person's skeleton and action
// records), a tracked skeleton under a body, and a tracked object of any
// class.
//
// Per update, with frame data d and the object o = d["objects"][index]:
// the end time follows d["timestamp_millisec"] (unsigned 64-bit) and the
// frame interval d["camera_frame_data"]["frame_index"]; the box goes into
// the box history under the time stamp and, normalised, into "bbox"; the
// picture is replaced when o["confidence"] (any number) beats the best so
// far; o["presence"] starts and updates region sub-records.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/container/flat_map.hpp>

#include "processes/activity_processes.h"
#include "processes/crop_base.h"
#include "processes/process_base.h"
#include "processes/region_processes.h"

namespace vud::data::processes {

class JointProcess;

// The body of a person, under the person's record. Type "track", class
// "body". The picture is the object's "__cropped_area" (shared, not
// copied); objects without one never change it. Documents: the body, its
// stays, crossings, actions, then skeletons.
class BodyProcess : public ProcessBase,
                    public ChildProcessBase,
                    public NumericalBase,
                    public CropBase,
                    public SubprocessPresenceBase,
                    public ObjectBase,
                    public LastSampleBase {
 public:
  BodyProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp);

  std::string typeProvider() const override;
  // Reads o["confidence"], o["id"] (any integer), optional "__cropped_area"
  // (cv::Mat), "__cv_bbox" (cv::Rect_<int>, all zero when absent) and
  // "presence"; `lastSample` becomes a copy of o.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  // Ends the body, keeps a "final_embedding" of `frame` (a lost object's
  // map) in `lastSample`, and ends the actions, stays, crossings and
  // skeletons, in that order. The end time stays.
  bool tryFinalize(const context::v2::Context& frame) override;
  context::v2::Context contextualize() override;

  // Filled by the human process handler under keys of its choosing.
  std::map<std::string, std::shared_ptr<__ActionRecognitionProcess>> actions;
  std::map<std::string, std::shared_ptr<JointProcess>> joints;
};

// A tracked skeleton (the key-point set of a person), under a body. Type
// "joint_track"; its class is the skeleton's type. The box comes from
// o["bbox"] (fractions of the frame picture d["image"]), the picture is a
// copy of the frame inside it. Ending a skeleton leaves its region
// sub-records as they are.
class JointProcess : public ProcessBase,
                     public ChildProcessBase,
                     public NumericalBase,
                     public CropBase,
                     public ObjectBase,
                     public SubprocessPresenceBase,
                     public LastSampleBase {
 public:
  JointProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp,
               std::string className);

  std::string typeProvider() const override;
  // Reads d["image"], o["bbox"] and o["_parent_bbox"] ([x1, y1, x2, y2]
  // doubles), o["id"] (signed 64-bit), o["confidence"] and optional
  // "presence"; `lastSample` becomes a copy of o.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  // The box of the skeleton's parent object, pixels, by frame time stamp.
  boost::container::flat_map<unsigned long, cv::Rect_<int>> parentRectHistory;
};

// A tracked object of any class, a top-level record. Type "track". The
// picture is a copy of the frame d["image"] inside the box.
class ObjectProcess : public ProcessBase,
                      public ProcessSourceBase,
                      public CropBase,
                      public ObjectBase,
                      public NumericalBase,
                      public SubprocessPresenceBase {
 public:
  // `source` and `sourceName` are the stream's UUID and name.
  ObjectProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp, std::string source,
                std::string sourceName, std::string className);

  std::string typeProvider() const override;
  // Reads d["image"], o["__cv_bbox"] (all zero when absent),
  // o["confidence"], o["id"] (any integer) and optional "presence".
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  // Ends the object, its stays and crossings. The end time stays.
  bool tryFinalize(const context::v2::Context& frame) override;
  context::v2::Context contextualize() override;
};

}  // namespace vud::data::processes
