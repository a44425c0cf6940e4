// The picture and box part of the records that follow a box in the frame,
// and the normalisation of boxes to fractions of the frame.
#pragma once

#include <limits>

#include <boost/container/flat_map.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vud/data/context.h"

namespace vud::data::processes {

class CropBase {
 public:
  virtual ~CropBase() = default;
  // The best picture so far ("best_shot"); documents share its pixels, so a
  // better picture replaces the matrix instead of writing into it.
  cv::Mat crop;
  // The quality or confidence of `crop`.
  float bestQuality = std::numeric_limits<float>::lowest();
  // The latest box as fractions of the frame ("bbox"), empty until a frame
  // gives a box that can be normalised.
  context::v2::Context bbox;
  // The box of every update, pixels of the frame, by frame time stamp (ms).
  boost::container::flat_map<unsigned long, cv::Rect_<int>> rectHistory;
};

// The box `rect` (pixels of the current frame) as [x1, y1, x2, y2] fractions
// of the frame's "camera_frame_data"/"crop_rect" (required), offset by
// "module_cropped_rect" when present and not all zero, otherwise by the crop
// rectangle's own position. A crop rectangle without area gives the empty
// Context (no box). Throws the Context errors for a missing crop rectangle
// or frame data that is not a map.
context::v2::Context normalizeBoundingBoxes(const cv::Rect_<int>& rect,
                                            const context::v2::Context& frame);

}  // namespace vud::data::processes

namespace vud::data {

// [(ox + x) / cw, (oy + y) / ch, (ox + x + w) / cw, (oy + y + h) / ch] as
// doubles, for `rect` and the crop rectangle `crop`; the empty Context when
// the crop has no area, so no box is ever non-finite. `keepOrder` is the
// caller's fixed choice and changes nothing.
context::v2::Context makeBbox(const cv::Rect_<int>& rect, const cv::Rect_<int>& crop, int offsetX,
                              int offsetY, bool keepOrder);

}  // namespace vud::data
