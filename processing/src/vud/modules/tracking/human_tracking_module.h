// HumanTrackingModule: the object tracking block for people. Besides the
// bodies it hands the tracker
//   - an approximate body box for every head of "heads" (each with "bbox"
//     corners as fractions), which keeps low-score bodies that belong to a
//     head and pairs heads with tracks;
//   - with "use_reid", a re-identification embedding for every body that
//     scores at least 0.44 and is not more than 70 % covered by another
//     comparable body, cut out of "image" (the image form, with "shape")
//     and run through a BodyReidentificationModule built from
//     "reid_settings".
// After the tracker, every head-to-track pair it made is appended to
// "head_to_body" as {"index_head", "track_id"}.
//
// Settings: the base's and the tracker's, plus "use_reid" (bool, default
// false) and "reid_settings". One caller at a time, like the base.
#pragma once

#include <memory>

#include "vud/modules/tracking/object_tracking_module.h"

namespace vud::modules {

class BodyReidentificationModule;

class HumanTrackingModule : public ObjectTrackingModule {
 public:
  explicit HumanTrackingModule(const vud::data::context::v2::Context& settings);
  ~HumanTrackingModule() override;

 protected:
  void preProcess(vud::data::context::v2::Context& data) override;
  void postProcess(vud::data::context::v2::Context& data) override;

 private:
  bool use_reid;
  std::shared_ptr<BodyReidentificationModule> reid_module;
};

}  // namespace vud::modules
