// Region events of the process handlers: a tracked record that stayed in a
// region long enough ("in"), left it again ("out") or crossed a line, each
// raised once, and the frame helpers the handlers share for the events'
// pictures and boxes.
//
// The geometry is decided upstream (the region presence node); a record's
// update turns its presence data into stay and crossing sub-records, and
// inferRegionEvents reads their flags after each update or loss. Both
// process handlers call it on their worker thread while they hold the
// record's lock (and the person's, for a person's parts).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vud/data/context.h"

namespace vud::data::events {
class BaseEvent;
}  // namespace vud::data::events

namespace vud::data::processes {
class HumanProcess;
class ProcessBase;
}  // namespace vud::data::processes

namespace process_handlers {

using Context = vud::data::context::v2::Context;

// The task's whole frame: "full_frame_image" when present, else "image" (an
// image blob). Throws the Context errors when neither is there or the value
// is not an image.
cv::Mat getOriginalCtxImage(Context& task);

// `box` moved by the x and y of the task's "module_cropped_rect" when it has
// one. Throws the type mismatch for a rectangle that is not a box.
cv::Rect_<int> correctBboxOffset(const cv::Rect_<int>& box, const Context& task);

// `box` (pixels of the module's picture) as fractions of the camera crop
// "camera_frame_data"/"crop_rect", offset by the x and y of
// "module_cropped_rect" (0 without one): corners [x1, y1, x2, y2], or with
// `sizeForm` [x, y, width, height], doubles. A crop without area gives the
// empty Context, never a non-finite box. Throws the Context errors for a
// missing crop rectangle or members that are not boxes.
Context normalizeBoundingBoxes(const cv::Rect_<int>& box, const Context& task, bool sizeForm);

// `end` - `begin` in the times' unit; 0 when `end` is not after `begin`, so
// that times from both sides of a clock step never make a wrapped-round,
// endless stay or time-out.
inline uint64_t timeBetween(uint64_t begin, uint64_t end) { return end > begin ? end - begin : 0; }

// What differs between the handlers that raise region events.
struct RegionEventOwner {
  // "confident_in_timeout": a stay raises "in" once it lasted longer (ms).
  uint64_t confidentInTimeout = 0;
  // The events' source.
  std::string streamUuid;
  // The person whose part the record is (human handler); null for a
  // top-level record (object handler). With a person the events get the
  // link (person, "human") first, a skeleton's size box comes from its
  // parent's box, and the regions below matter.
  std::shared_ptr<vud::data::processes::HumanProcess> person;
  // Face hide control regions: a stay there raises "in" at once, and its
  // "in" (or an entering crossing of such a line) becomes the person's last
  // region event. May be null.
  const std::set<std::string>* hideControlRegionIds = nullptr;
};

// The region events now due for `process` (a record with a box history,
// an object part and region sub-records): stays in key order, then
// crossings in key order, dated `timestamp`. A stay or crossing is marked
// only once its event exists: when the task cannot give the events'
// picture or boxes (no "crop_rect", no image) the call throws and nothing
// is marked, so the next call raises them. Throws std::runtime_error
// "Error getting important subfields of process" for a record without the
// three parts.
std::vector<std::shared_ptr<vud::data::events::BaseEvent>> inferRegionEvents(
    const std::shared_ptr<vud::data::processes::ProcessBase>& process,
    const RegionEventOwner& owner, Context& task, uint64_t timestamp);

}  // namespace process_handlers
