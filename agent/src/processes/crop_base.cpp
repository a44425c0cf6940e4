#include "processes/crop_base.h"

namespace vud::data::processes {

using context::v2::Context;

Context normalizeBoundingBoxes(const cv::Rect_<int>& rect, const Context& frame) {
  const cv::Rect_<int>& crop = frame.at("camera_frame_data").at("crop_rect").as<cv::Rect_<int>>();
  // A cut frame's boxes are pixels of the cut: its place in the full frame
  // is the offset.
  cv::Point offset = crop.tl();
  if (frame.contains("module_cropped_rect")) {
    const auto& cut = frame.at("module_cropped_rect").as<cv::Rect_<int>>();
    if (cut.x != 0 || cut.y != 0 || cut.width != 0 || cut.height != 0) offset = cut.tl();
  }
  return makeBbox(rect, crop, offset.x, offset.y, true);
}

}  // namespace vud::data::processes

namespace vud::data {

context::v2::Context makeBbox(const cv::Rect_<int>& rect, const cv::Rect_<int>& crop, int offsetX,
                              int offsetY, bool /*keepOrder*/) {
  context::v2::Context box;
  // Without area there is no fraction to give; a division would put
  // non-finite numbers into documents.
  if (crop.width <= 0 || crop.height <= 0) return box;
  const double inverseWidth = 1.0 / static_cast<double>(crop.width);
  const double inverseHeight = 1.0 / static_cast<double>(crop.height);
  box.reserve(4);
  box.push_back(static_cast<double>(offsetX + rect.x) * inverseWidth);
  box.push_back(static_cast<double>(offsetY + rect.y) * inverseHeight);
  box.push_back(static_cast<double>(offsetX + rect.x + rect.width) * inverseWidth);
  box.push_back(static_cast<double>(offsetY + rect.y + rect.height) * inverseHeight);
  return box;
}

}  // namespace vud::data
